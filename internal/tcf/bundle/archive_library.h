#pragma once
// libarchive, brought into the process by the first bundle written rather than at start. Only
// `backup` writes bundles; linked, libarchive and the XML, ICU and compression libraries it needs
// map about 1.3 MB into every process, the idle daemon's included.

#include <archive.h>
#include <archive_entry.h>

#include "internal/base/error.h"

namespace torvelin::tcf {

// The libarchive calls of the bundle's tar writer, with the types the headers declare.
struct ArchiveLibrary {
  decltype(&::archive_write_new) WriteNew = nullptr;
  decltype(&::archive_write_free) WriteFree = nullptr;
  decltype(&::archive_write_set_format_pax_restricted) WriteSetFormatPaxRestricted = nullptr;
  decltype(&::archive_write_add_filter_none) WriteAddFilterNone = nullptr;
  decltype(&::archive_write_set_bytes_per_block) WriteSetBytesPerBlock = nullptr;
  decltype(&::archive_write_set_bytes_in_last_block) WriteSetBytesInLastBlock = nullptr;
  decltype(&::archive_write_open2) WriteOpen2 = nullptr;
  decltype(&::archive_write_header) WriteHeader = nullptr;
  decltype(&::archive_write_data) WriteData = nullptr;
  decltype(&::archive_write_close) WriteClose = nullptr;
  decltype(&::archive_set_error) SetError = nullptr;
  decltype(&::archive_error_string) ErrorString = nullptr;
  decltype(&::archive_entry_new) EntryNew = nullptr;
  decltype(&::archive_entry_free) EntryFree = nullptr;
  decltype(&::archive_entry_clear) EntryClear = nullptr;
  decltype(&::archive_entry_set_pathname_utf8) EntrySetPathnameUtf8 = nullptr;
  decltype(&::archive_entry_pathname) EntryPathname = nullptr;
  decltype(&::archive_entry_set_filetype) EntrySetFiletype = nullptr;
  decltype(&::archive_entry_set_perm) EntrySetPerm = nullptr;
  decltype(&::archive_entry_set_size) EntrySetSize = nullptr;
  decltype(&::archive_entry_set_mtime) EntrySetMtime = nullptr;
};

// libarchive's calls. The first call loads the library; it stays loaded for the life of the
// process, and a failure to load (no library, a call missing) is kept as well.
base::Result<const ArchiveLibrary*> Archive();

}  // namespace torvelin::tcf
