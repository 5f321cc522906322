#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "DriveHost/DriveJournal.h"
#include "DriveHost/ExtensionClient.h"

namespace tarnwick {

class RemoteEvidence;

// What proves that a try of a change landed on the remote, where its outcome was never heard
// (the host or its engine stopped, the connection broke, an engine that outlived its host
// finished a move late).
//
// Before a try sends a file's contents, the journal notes how many bytes it sends and their
// hash, of the kind the remote keeps (`sentSize`, `sentHash`). A file on the remote is that
// try's own upload only when the remote's hash of it is that hash: size and date prove
// nothing, as another computer's file may share them. Where the remote keeps no hash nothing
// proves a try landed, and the change is made again; it lands beside what the try left, never
// over someone else's file.
class UploadProof {
 public:
  using Item = ExtensionClient::Item;
  using Identifier = ExtensionClient::Identifier;

  explicit UploadProof(ExtensionClient& client);

  // What a try is about to send: its size, and its hash where the remote keeps one.
  struct Sending {
    int64_t size = 0;
    std::string hash;  // "<kind>:<hex>"; empty where the remote keeps none
  };
  Sending describe(const std::filesystem::path& contents, std::stop_token stop);

  // Whether the remote's file is what `earlier`'s latest try sent.
  bool isOwn(const Item& remote, const DriveOperation& earlier, std::stop_token stop);
  // Whether the local copy still holds what `earlier`'s latest try sent.
  bool stillHolds(const DriveOperation& earlier, const std::filesystem::path& contents,
                  std::stop_token stop);
  // The file an earlier try of a create made in `parent`: under `name`, or under a name the
  // remote gave it beside a file that held the name ("<base> 2.<ext>", a conflict name). Tries
  // may each have made one: the change keeps one, under its name where it can, and the others
  // are removed. None when no file there is what a try sent.
  Item findOwn(const DriveOperation& op, const Identifier& parent, const std::string& name,
               std::stop_token stop);

 private:
  ExtensionClient& client_;
  RemoteEvidence* evidence_;
};

}  // namespace tarnwick
