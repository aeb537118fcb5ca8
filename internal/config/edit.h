#pragma once
// Editing one key inside a layer's TOML file, line by line, so that comments, order and every
// other line of the file stay as they are.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/sharedfile/update.h"

namespace torvelin::config {

// Writes key ("<section>.<field>", the field may hold further dots) with value into the file.
// The value is written bare when it reads as a TOML boolean, number, date, array or quoted
// string, else as a double-quoted string. An existing key line of the section is replaced in
// place (indentation and trailing comment kept); a new key goes after the section's last line;
// a new section is appended. The parent folder is created (0755) first. The file is replaced
// atomically and keeps its permission bits (0644 for a new file); a symbolic link is followed
// and its target rewritten. An edit that would turn a readable file into one that no longer
// parses as TOML is refused and nothing is written.
//
// Several commands may edit one file at once: the read, change and write hold the file's
// cross-process lock (sharedfile, in .locks beside the file), so no edit undoes another. Past
// lock_timeout the edit fails with an error that tests as filelock::ErrTimeout.
[[nodiscard]] base::Error SetKey(const std::string& path, std::string_view key,
                                 std::string_view value,
                                 base::Duration lock_timeout = sharedfile::kDefaultLockTimeout);

// Removes the first line of key inside its section. A missing file or an absent key is success
// and writes nothing (and takes no lock). A removal holds the lock as SetKey does.
[[nodiscard]] base::Error UnsetKey(const std::string& path, std::string_view key,
                                   base::Duration lock_timeout = sharedfile::kDefaultLockTimeout);

}  // namespace torvelin::config
