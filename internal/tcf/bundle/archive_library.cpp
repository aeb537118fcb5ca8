/*
 * Opens libarchive at run time and resolves the calls the bundle writer needs into one table of
 * function pointers. Callers go through Archive(), which runs Load() once and hands out the same
 * result afterwards, so they must check it for an error before using the table.
 */
#include "internal/tcf/bundle/archive_library.h"

#include "internal/platform/shared_library.h"

namespace torvelin::tcf {
namespace {

base::Result<const ArchiveLibrary*> Load() {
  // The soname of libarchive's ABI (13 since 2012), not the development link libarchive.so.
  TV_ASSIGN_OR_RETURN(platform::SharedLibrary so,
                      platform::SharedLibrary::Open("libarchive.so.13"));
  // Static, because the returned pointer must outlive this call.
  static ArchiveLibrary lib;
  // The braced list is built in full before the loop starts, so every Bind has run by the time the
  // first error, in list order, is returned. A partly filled table is therefore possible, but its
  // address is not handed out.
  for (base::Error err : {
           so.Bind(lib.WriteNew, "archive_write_new"),
           so.Bind(lib.WriteFree, "archive_write_free"),
           so.Bind(lib.WriteSetFormatPaxRestricted, "archive_write_set_format_pax_restricted"),
           so.Bind(lib.WriteAddFilterNone, "archive_write_add_filter_none"),
           so.Bind(lib.WriteSetBytesPerBlock, "archive_write_set_bytes_per_block"),
           so.Bind(lib.WriteSetBytesInLastBlock, "archive_write_set_bytes_in_last_block"),
           so.Bind(lib.WriteOpen2, "archive_write_open2"),
           so.Bind(lib.WriteHeader, "archive_write_header"),
           so.Bind(lib.WriteData, "archive_write_data"),
           so.Bind(lib.WriteClose, "archive_write_close"),
           so.Bind(lib.SetError, "archive_set_error"),
           so.Bind(lib.ErrorString, "archive_error_string"),
           so.Bind(lib.EntryNew, "archive_entry_new"),
           so.Bind(lib.EntryFree, "archive_entry_free"),
           so.Bind(lib.EntryClear, "archive_entry_clear"),
           so.Bind(lib.EntrySetPathnameUtf8, "archive_entry_set_pathname_utf8"),
           so.Bind(lib.EntryPathname, "archive_entry_pathname"),
           so.Bind(lib.EntrySetFiletype, "archive_entry_set_filetype"),
           so.Bind(lib.EntrySetPerm, "archive_entry_set_perm"),
           so.Bind(lib.EntrySetSize, "archive_entry_set_size"),
           so.Bind(lib.EntrySetMtime, "archive_entry_set_mtime"),
       }) {
    if (err) return std::unexpected(err);
  }
  return &lib;
}

}  // namespace

base::Result<const ArchiveLibrary*> Archive() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one Load().
  static const base::Result<const ArchiveLibrary*> kLoaded = Load();
  return kLoaded;
}

}  // namespace torvelin::tcf
