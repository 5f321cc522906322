#pragma once

#include <cstdint>

namespace tarnwick::platform {

// A set of option bits of one kind; sets of different kinds don't mix.
template <class Derived>
struct FileProviderOptionSet {
  uint64_t rawValue = 0;

  constexpr FileProviderOptionSet() = default;
  constexpr explicit FileProviderOptionSet(uint64_t raw) : rawValue(raw) {}

  constexpr bool contains(Derived other) const {
    return other.rawValue != 0 && (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool isEmpty() const { return rawValue == 0; }
  friend constexpr Derived operator|(Derived a, Derived b) {
    return Derived(a.rawValue | b.rawValue);
  }
  friend constexpr Derived operator&(Derived a, Derived b) {
    return Derived(a.rawValue & b.rawValue);
  }
  friend constexpr bool operator==(Derived a, Derived b) { return a.rawValue == b.rawValue; }
};

// The item properties a change touches (bit positions as the system numbers them).
struct FileProviderItemFields : FileProviderOptionSet<FileProviderItemFields> {
  using FileProviderOptionSet::FileProviderOptionSet;
  static const FileProviderItemFields contents, filename, parentItemIdentifier, lastUsedDate,
      tagData, favoriteRank, creationDate, contentModificationDate, fileSystemFlags,
      extendedAttributes, typeAndCreator;
};
inline constexpr FileProviderItemFields FileProviderItemFields::contents{1u << 0};
inline constexpr FileProviderItemFields FileProviderItemFields::filename{1u << 1};
inline constexpr FileProviderItemFields FileProviderItemFields::parentItemIdentifier{1u << 2};
inline constexpr FileProviderItemFields FileProviderItemFields::lastUsedDate{1u << 3};
inline constexpr FileProviderItemFields FileProviderItemFields::tagData{1u << 4};
inline constexpr FileProviderItemFields FileProviderItemFields::favoriteRank{1u << 5};
inline constexpr FileProviderItemFields FileProviderItemFields::creationDate{1u << 6};
inline constexpr FileProviderItemFields FileProviderItemFields::contentModificationDate{1u << 7};
inline constexpr FileProviderItemFields FileProviderItemFields::fileSystemFlags{1u << 8};
inline constexpr FileProviderItemFields FileProviderItemFields::extendedAttributes{1u << 9};
inline constexpr FileProviderItemFields FileProviderItemFields::typeAndCreator{1u << 10};

struct FileProviderCreateItemOptions : FileProviderOptionSet<FileProviderCreateItemOptions> {
  using FileProviderOptionSet::FileProviderOptionSet;
  // Something may already be at the place; the provider may hand back what is there.
  static const FileProviderCreateItemOptions mayAlreadyExist;
};
inline constexpr FileProviderCreateItemOptions FileProviderCreateItemOptions::mayAlreadyExist{1u
                                                                                              << 0};

struct FileProviderModifyItemOptions : FileProviderOptionSet<FileProviderModifyItemOptions> {
  using FileProviderOptionSet::FileProviderOptionSet;
  static const FileProviderModifyItemOptions mayAlreadyExist;
};
inline constexpr FileProviderModifyItemOptions FileProviderModifyItemOptions::mayAlreadyExist{1u
                                                                                              << 0};

struct FileProviderDeleteItemOptions : FileProviderOptionSet<FileProviderDeleteItemOptions> {
  using FileProviderOptionSet::FileProviderOptionSet;
  // A folder goes with everything in it.
  static const FileProviderDeleteItemOptions recursive;
};
inline constexpr FileProviderDeleteItemOptions FileProviderDeleteItemOptions::recursive{1u << 0};

// Permission bits the system shows for an item.
struct FileProviderFileSystemFlags : FileProviderOptionSet<FileProviderFileSystemFlags> {
  using FileProviderOptionSet::FileProviderOptionSet;
  static const FileProviderFileSystemFlags userExecutable, userReadable, userWritable, hidden,
      pathExtensionHidden;
};
inline constexpr FileProviderFileSystemFlags FileProviderFileSystemFlags::userExecutable{1u << 0};
inline constexpr FileProviderFileSystemFlags FileProviderFileSystemFlags::userReadable{1u << 1};
inline constexpr FileProviderFileSystemFlags FileProviderFileSystemFlags::userWritable{1u << 2};
inline constexpr FileProviderFileSystemFlags FileProviderFileSystemFlags::hidden{1u << 3};
inline constexpr FileProviderFileSystemFlags FileProviderFileSystemFlags::pathExtensionHidden{1u
                                                                                              << 4};

// What the user may do with an item.
struct FileProviderItemCapabilities : FileProviderOptionSet<FileProviderItemCapabilities> {
  using FileProviderOptionSet::FileProviderOptionSet;
  static const FileProviderItemCapabilities allowsReading, allowsWriting, allowsReparenting,
      allowsRenaming, allowsTrashing, allowsDeleting, allowsEvicting;
};
inline constexpr FileProviderItemCapabilities FileProviderItemCapabilities::allowsReading{1u << 0};
inline constexpr FileProviderItemCapabilities FileProviderItemCapabilities::allowsWriting{1u << 1};
inline constexpr FileProviderItemCapabilities FileProviderItemCapabilities::allowsReparenting{1u
                                                                                              << 2};
inline constexpr FileProviderItemCapabilities FileProviderItemCapabilities::allowsRenaming{1u << 3};
inline constexpr FileProviderItemCapabilities FileProviderItemCapabilities::allowsTrashing{1u << 4};
inline constexpr FileProviderItemCapabilities FileProviderItemCapabilities::allowsDeleting{1u << 5};
inline constexpr FileProviderItemCapabilities FileProviderItemCapabilities::allowsEvicting{1u << 6};

}  // namespace tarnwick::platform
