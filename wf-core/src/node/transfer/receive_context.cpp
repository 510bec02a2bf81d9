#include "transfer/receive_context.h"

namespace wf {

std::string sender_cancel_reason(const std::optional<std::string>& reason) {
  return reason ? *reason : std::string("canceled by sender");
}

}  // namespace wf
