#include "node/session.h"

#include <algorithm>

#include "node/device_settings.h"
#include "node/devices.h"
#include "node/scheduler.h"
#include "store/chat_reader.h"
#include "store/ids_and_text.h"
#include "util/utf8.h"

namespace wf {

namespace {

asio::awaitable<void> peer_writer_loop(SecureWriter writer, QueueReceiver<Frame> queue,
                                       std::shared_ptr<ConnectionTasks> connection) {
  for (;;) {
    std::optional<Frame> next = co_await queue.recv();
    if (!next) break;
    Frame frame = std::move(*next);
    const bool is_bye = std::holds_alternative<frame::Bye>(frame);
    if (!co_await send_frame(writer, std::move(frame))) break;
    if (is_bye) {
      // Nothing may follow a "bye" on this connection, in either direction.
      connection->close();
      break;
    }
  }
  // Destroying the writer shuts down the sending side of the connection.
}

void apply_info(Node& node, const std::string& peer_id, const frame::Info& info) {
  refresh_saved_device(node, peer_id, [&](SeenPeer& peer) {
    peer.name = cut_name(info.name);
    peer.tech = bound_announced(info.tech);
    peer.last_seen = now_millis();
  });
}

bool message_fits(const std::string& mid, const std::string& text) {
  return text.size() <= kMaxMessageText && mid.size() <= kMaxMessageId;
}

// True when `mid` is new among the device's recent ids (it is then
// remembered), false for a repeat. A device's ids start from the messages
// it sent that the history holds, so that what it sends again after this
// node restarted (it saw no "ack") is not stored twice.
bool note_message_id(Node& node, const std::string& peer_id, const std::string& mid) {
  return node.devices.note_received(
      peer_id, mid, [&] { return received_message_ids(node.chats, peer_id, kRecentMessageIds); });
}

// Stores a message unless its id is a repeat. False when it was new and
// could not be stored: its id is forgotten again, so that the sender's next
// try is stored.
bool take_incoming_message(Node& node, const std::string& sender_id, const std::string& conv,
                           const std::string& mid, const std::string& text) {
  if (!note_message_id(node, sender_id, mid)) return true;
  if (store_incoming_message(node, sender_id, conv, mid, text)) return true;
  node.devices.unnote_received(sender_id, mid);
  return false;
}

void write_ack(Node& node, const std::string& peer_id, const std::string& mid) {
  if (Status st = node.chats.append_chat_line(peer_id, ack_line(mid)); !st) {
    node.publish_log("Could not save chat history: " + st.error().full_text());
  }
  node.publish(Event::Delivered{peer_id, mid});
}

// Only an acknowledgement of a message this node sent and has not yet seen
// acknowledged becomes a history line: the history reader reads only the
// end of a file, which a peer could otherwise fill with lines of its own.
void record_ack(Node& node, const std::string& peer_id, const std::string& mid) {
  if (mid.size() > kMaxMessageId) return;
  // A peer may answer before the sender has recorded the message itself:
  // the line is then written once it has.
  if (node.devices.take_ack(peer_id, mid) == AckFate::Write) write_ack(node, peer_id, mid);
}

asio::awaitable<void> peer_reader_loop(std::shared_ptr<Node> node, SecureReader reader,
                                       std::string peer_id, QueueSender<Frame> queue,
                                       std::uint64_t serial,
                                       std::shared_ptr<ConnectionTasks> connection) {
  // A connection that is not the device's registered session (it lost the
  // tie-break, was replaced, or its device was blocked or said goodbye)
  // delivers nothing more and is closed. (Replacing, blocking and goodbye
  // also abort both tasks at once, see ConnectionTasks.)
  bool behind = false;
  while (node->devices.is_session(peer_id, serial)) {
    auto result = co_await read_frame(reader);
    if (!result || !*result) break;  // a read error, or the end of the stream
    if (!node->devices.is_session(peer_id, serial)) break;
    Frame frame = std::move(**result);

    if (std::holds_alternative<frame::Bye>(frame)) {
      end_session(*node, peer_id, serial);
    } else if (auto* info = std::get_if<frame::Info>(&frame)) {
      apply_info(*node, peer_id, *info);
    } else if (auto* msg = std::get_if<frame::Msg>(&frame)) {
      if (!message_fits(msg->mid, msg->text)) continue;
      // The sender counts an acknowledged message as delivered and never
      // sends it again, so the "ack" leaves only once the message is in the
      // history file; one that could not be stored stays unacknowledged.
      // A peer that sends without reading its acks would have them pile up
      // here for good: it is dropped once it falls this far behind. Its
      // writer is stuck on a connection nobody reads, so the connection is
      // closed too, or the writer, its queue and the socket would stay.
      if (queue.waiting() >= node->options.max_queued_frames) {
        behind = true;
        break;
      }
      if (!take_incoming_message(*node, peer_id, peer_id, msg->mid, msg->text)) continue;
      Frame ack = frame::Ack{msg->mid};
      queue.send(std::move(ack));
    } else if (auto* all = std::get_if<frame::Everyone>(&frame)) {
      if (!message_fits(all->mid, all->text)) continue;
      take_incoming_message(*node, peer_id, "everyone", all->mid, all->text);
    } else if (auto* ack = std::get_if<frame::Ack>(&frame)) {
      record_ack(*node, peer_id, ack->mid);
    }
  }
  end_session(*node, peer_id, serial);
  if (behind) connection->close();
  if (!node->shutdown.is_cancelled()) schedule_reconnect(node, peer_id);
}

}  // namespace

std::string cut_name(std::string_view name) {
  std::size_t chars = 0;
  std::size_t i = 0;
  const std::string valid = utf8_lossy(name);
  while (i < valid.size() && chars < kMaxNameChars) {
    const auto c = static_cast<unsigned char>(valid[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return valid.substr(0, std::min(i, valid.size()));
}

void take_announcement(SeenPeer& peer, const LocalInfo& announced, const asio::ip::address& ip) {
  peer.name = cut_name(announced.name);
  peer.tech = bound_announced(announced.tech);
  peer.os = bound_announced(announced.os);
  peer.kind = announced.dev;
  peer.ver = bound_announced(announced.ver);
  peer.host = ip.to_string();
  peer.port = announced.port;
  peer.last_seen = now_millis();
}

void remember_peer(Node& node, const std::string& peer_id, const Hello& hello,
                   const asio::ip::address& ip) {
  LocalInfo announced{peer_id, hello.name, hello.tech, hello.os, hello.ver, hello.port, hello.dev};
  const bool known =
      node.state.with([&](const Settings& s) { return s.state.peers_seen.contains(peer_id); });
  refresh_saved_device(node, peer_id, [&](SeenPeer& peer) {
    if (announced.port == 0) announced.port = peer.port;
    take_announcement(peer, announced, ip);
  });
  if (!known) forget_oldest_unchosen_devices(node);
}

void start_session(const std::shared_ptr<Node>& node, const std::string& peer_id,
                   SecureChannel channel, bool dialled) {
  if (is_blocked(*node, peer_id)) return;  // the channel closes as it goes out of scope
  const std::string initiator = dialled ? node->identity.device_id : peer_id;
  const std::uint64_t serial = node->devices.next_serial();
  // Named ends rather than a structured binding: the lambda below captures
  // the sender, and not every compiler can capture a binding.
  std::pair<QueueSender<Frame>, QueueReceiver<Frame>> queue = make_queue<Frame>();
  QueueSender<Frame>& sender = queue.first;
  QueueReceiver<Frame>& receiver = queue.second;
  auto connection = std::make_shared<ConnectionTasks>();

  const OpenedSession opened =
      node->devices.open_session(peer_id, Session{initiator, sender, serial, connection});
  if (opened.replaced) opened.replaced->close();
  if (!opened.registered) {
    Frame bye = frame::Bye{};
    sender.send(std::move(bye));
  }
  schedule_peers_publish(node);

  AbortHandle writer =
      node->spawn(peer_writer_loop(std::move(channel.writer), std::move(receiver), connection));
  AbortHandle reader = node->spawn(peer_reader_loop(node, std::move(channel.reader), peer_id,
                                                    std::move(sender), serial, connection));
  connection->attach(std::move(reader), std::move(writer));
}

void end_session(Node& node, const std::string& peer_id, std::uint64_t serial) {
  if (!node.devices.end_session(peer_id, serial)) return;
  node.state.with([&](Settings& s) { seen_peer_entry(s.state, peer_id).last_seen = now_millis(); });
  node.schedule_state_save();
  schedule_peers_publish(node.shared_from_this());
}

bool drop_session(Node& node, const std::string& peer_id, Farewell farewell) {
  std::optional<Session> removed = node.devices.drop_session(peer_id);
  if (!removed) return false;
  // The writer closes the connection once the "bye" is out; a writer that
  // has already ended cannot, so the connection is closed here instead.
  Frame bye = frame::Bye{};
  if (farewell == Farewell::None || !removed->queue.send(std::move(bye))) {
    removed->connection->close();
  }
  return true;
}

bool has_session(Node& node, const std::string& id) { return node.devices.has_session(id); }

void note_sent_message_id(Node& node, const std::string& peer_id, const std::string& mid) {
  node.devices.note_sent(peer_id, mid);
}

void end_sent_message_wait(Node& node, const std::string& peer_id, const std::string& mid) {
  if (node.devices.end_sent_wait(peer_id, mid)) write_ack(node, peer_id, mid);
}

Status store_incoming_message(Node& node, const std::string& sender_id, const std::string& conv,
                              const std::string& mid, const std::string& text) {
  ChatEntry entry;
  entry.kind = EntryKind::Msg;
  entry.dir = Direction::In;
  entry.conv = conv;
  entry.sender_id = sender_id;
  entry.sender_name = device_display_name(node, sender_id);
  entry.text = text;
  entry.ts = now_millis();
  entry.mid = mid;
  entry.delivered = false;
  // Not shown when it was not stored: the sender sends it again.
  if (Status st = node.chats.append_chat_line(entry.conv, chat_entry_line(entry)); !st) {
    node.publish_log("Could not save chat history: " + st.error().full_text());
    return st;
  }
  node.publish_entry(std::move(entry));
  return ok_status();
}

}  // namespace wf
