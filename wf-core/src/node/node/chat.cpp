/*
 * Checks the text, builds the outgoing entry, puts its frame on the queue of one session or of
 * every session, and then records the entry. A device without a session is dialled first, and the
 * coroutine waits for that. A refusal returns before the entry is recorded; once recorded, it
 * stands even if nobody has acknowledged it.
 */
#include "node/chat.h"

#include "node/chosen_devices.h"
#include "node/devices.h"
#include "node/dial.h"
#include "node/scheduler.h"
#include "node/session.h"
#include "store/ids_and_text.h"
#include "util/utf8.h"

namespace wf {

asio::awaitable<Result<ChatEntry>> send_chat_message(std::shared_ptr<Node> node, std::string conv,
                                                     std::string text) {
  // Trimmed for the test only; the text goes out as it was given.
  if (trim_unicode_white_space(text).empty()) co_return Error("message is empty");
  if (text.size() > kMaxMessageText) co_return Error("message is too long");

  ChatEntry entry;
  entry.kind = EntryKind::Msg;
  entry.dir = Direction::Out;
  entry.conv = conv;
  entry.sender_id = node->identity.device_id;
  entry.sender_name = node->state.with([](const Settings& s) { return s.config.display_name; });
  entry.text = text;
  entry.ts = now_millis();
  entry.mid = new_random_id();
  entry.delivered = false;

  if (conv == "everyone") {
    const Frame all = frame::Everyone{entry.mid, text, entry.ts};
    node->devices.send_to_every_session(all);
  } else {
    std::optional<QueueSender<Frame>> queue = node->devices.session_queue(conv);
    if (!queue) {
      const std::string name = device_display_name(*node, conv);
      if (is_blocked(*node, conv)) {
        co_return Error("You blocked " + name + ". Unblock it to send messages.");
      }
      auto address = peer_address(*node, conv);
      if (!address) co_return Error(name + " is not reachable right now");
      Status dialled = co_await connect_peer(*address, node, conv);
      // Looked up again whatever the dial gave, since the device may have connected by itself
      // meanwhile; the dial's error is reported only when there is still no session.
      queue = node->devices.session_queue(conv);
      if (!queue) {
        std::string message = name + " is not reachable right now";
        if (!dialled) message += ": " + dialled.error().full_text();
        co_return Error(std::move(message));
      }
    }
    // Noted before it can be acknowledged.
    note_sent_message_id(*node, conv, entry.mid);
    Frame msg = frame::Msg{entry.mid, text, entry.ts};
    if (!queue->send(std::move(msg))) {
      // The id noted above would otherwise wait for a record that is not coming.
      end_sent_message_wait(*node, conv, entry.mid);
      co_return Error(device_display_name(*node, conv) + " went offline");
    }
  }
  record_chat_entry(node->chats, *node, entry);
  end_sent_message_wait(*node, conv, entry.mid);
  if (conv != "everyone") note_sent_to(*node, conv);
  co_return entry;
}

}  // namespace wf
