#pragma once

#include <string>

namespace quillet {

struct Environment;
struct ScanJobState;

// Encodes the grey page at the front of `state.pageQueue` into the JPEG file `jpegPath` with
// the maker's JPEG encoder, ZOZadiRavuvoz.so in `programFolder`, at quality 50 and the
// page's resolution. The library is loaded for this call and unloaded before it returns.
//
// The page must be an uncompressed 8-bit page whose buffer holds the 186-byte TIFF header and
// width x height pixel bytes behind it. Only the conversion routine removes the queue's front
// entry, and it is the caller, so the entry stays put while the library reads it; the lock
// is held only to find it.
//
// A page in the mapped temporary file (`pageInMappedFile` 1, a high-resolution page whose
// mapping the transfer closed before the conversion) is read from "~tmp.tif" of the output
// folder, mapped again with CMemMapFile (its lock files where `environment` says, the running
// process's environment when null); after a successful encoding the mapping is closed and
// the temporary file deleted, as long as the name still holds the file the page was read
// from. After a failure the file stays for the caller's fallback.
//
// Answers 1 when the JPEG file was written. Answers 0, with no message, when the library is
// not there or lacks one of its five exports, when the queue is empty, the page does not fit
// the description above, when the temporary file of a mapped page cannot be mapped, when the
// encoding fails, or when the file cannot be written (a file left half written is removed).
// On 0 the caller encodes the page with the codec services to the same path, as if the
// library did not exist.
int EncodeGreyJpeg(ScanJobState& state, const std::string& jpegPath,
                   const std::string& programFolder, const Environment* environment = nullptr);

// The same with the library of the running program's folder.
int EncodeGreyJpeg(ScanJobState& state, const std::string& jpegPath);

} // namespace quillet
