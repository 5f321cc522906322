#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/UniformType.h"
#include "Shared/RemoteEntry.h"

namespace tarnwick {

// Remote paths of the browser: relative to the connection's root, "/"-separated, the empty
// path for the root.

// The name alone under the root, else folder + "/" + name.
std::string joinRemotePath(std::string_view folder, std::string_view name);
// The text before the last "/", or the root when there is none.
std::string remoteParent(std::string_view path);
// The text after the last "/" (all of it when there is none).
std::string remoteLastComponent(std::string_view path);

// Why a name from the remote can't become a file name on this computer ("", ".", "..", a
// "/" or NUL in it, longer than the file system allows), as a message for the user; nothing
// when it can.
std::optional<std::string> localNameProblem(std::string_view name);

// Whether a name the user typed (already trimmed) can name a remote item: not empty, not "."
// or "..", and without "/" or control characters.
bool isUsableTypedName(std::string_view name);

// The name a local item goes by: its last component, also for a folder given with a trailing
// "/".
std::string localItemName(const std::filesystem::path& item);

// How much of a name a rename selects, in bytes: a file's name without its extension
// ("report" of "report.pdf"); all of a folder's name, of a name without an extension and of
// a name that only starts with a dot (".bashrc").
std::size_t renameSelection(std::string_view name, bool isFolder);

// Files that can run programs when the desktop opens them: desktop entries, scripts,
// AppImages, Windows programs, Java Web Start and Flatpak files and other executables, told
// by the name and, when `head` (the first bytes of the file) is given, by the content, as the
// desktop's shared type database tells them.
bool mayRunPrograms(std::string_view name, std::string_view head = {});

// A name that reads as something it is not: one holding controls, marks that turn the
// direction of text, zero-width characters or bytes that are no characters. The name with
// each of those written out ("invoice<U+202E>fdp.txt"); nothing for a name without any.
std::optional<std::string> misleadingNameShown(std::string_view name);

// The content type whose icon shows for an entry: the folder type, the type of the name's
// extension among data types, or plain data.
platform::UniformType iconType(const RemoteEntry& entry);

// A modification time with an abbreviated date and a short time, in the user's locale.
std::string modifiedText(platform::Date date);

// Where the browser keeps its copies of remote files: "Tarnwick/Copies" in the user's cache
// folder ($XDG_CACHE_HOME, else ~/.cache). Private to the user; never the shared temporary
// folder.
std::filesystem::path browserCopiesDirectory();
// Its two folders: copies opened in an application, each in a folder of its own that lives as
// long as the copy is watched, and copies for a moment (previews, downloads on their way,
// uploads being staged), removed as soon as they have served.
inline constexpr const char* openedCopiesFolder = "Opened";
inline constexpr const char* temporaryCopiesFolder = "Temporary";

}  // namespace tarnwick
