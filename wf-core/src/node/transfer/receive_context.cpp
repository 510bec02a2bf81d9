/*
 * Picks the text kept when a sender cancels or reports an error, passing the sender's own words
 * through bound_announced.
 */
#include "transfer/receive_context.h"

#include "store/ids_and_text.h"

namespace wf {

std::string sender_cancel_reason(const std::optional<std::string>& reason) {
  return reason ? bound_announced(*reason) : std::string("canceled by sender");
}

std::string sender_error_message(const frame::Error& error) {
  return bound_announced(error.message);
}

}  // namespace wf
