// The files a transfer leaves on disk for later: a resume record
// (meta.json), its done.log, and an outbox job. A damaged disk or a planted
// file may hold anything; the first input byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transfer/outgoing_job.h"
#include "transfer/resume_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: (void)wf::parse_partial_meta(text); break;
    case 1: (void)wf::parse_done_log(text); break;
    default: (void)wf::read_outgoing_job(text); break;
  }
  return 0;
}
