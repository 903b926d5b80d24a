/*
 * Runs request and reply exchanges over a link that may be shared, holding the link for the whole
 * exchange. A Framing writes the request and finds the end of the reply, reading through an Input
 * that keeps surplus bytes for the next read. What a failed or finished exchange may still have
 * coming is remembered in two flags: unsettled_ for a reply that was not properly received,
 * quieting_ for a quiet window after a good one. The next exchange, or a call to Settle, pays that
 * debt by discarding input before the link is used again.
 */
#include "protocol/link/link.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace corvane::protocol::link {

// ---- Input ----

void Input::Got() {
  // The flag is cleared by the first bytes, so a reply read in several steps touches the idle
  // timer once.
  if (!touch_) return;
  touch_ = false;
  link_.TouchIdle();
}

// Serves bytes put back earlier first and asks the link for the remainder. With a 260-byte buffer,
// min 6 and 3 bytes pending, the link must deliver at least 3 and may deliver 257. On an error the
// pending bytes already taken are not put back.
Result<size_t> Input::ReadAtLeast(std::span<uint8_t> buf, size_t min, Deadline d) {
  if (min > buf.size()) return Fail(Error("short buffer"));
  size_t n = std::min(pending_.size(), buf.size());
  std::copy_n(pending_.begin(), n, buf.begin());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  if (n >= min && n > 0) {
    link_emptied_ = false;
    Got();
    return n;
  }
  size_t got = 0;
  auto r = link_.ReadAtLeast(buf.subspan(n), min - n, d, &got);
  if (!r) {
    link_emptied_ = false;
    return Fail(r.error());
  }
  // A read that did not fill the space offered took all that the link had at that moment; Exchange
  // uses this to skip a pointless read.
  link_emptied_ = *r < buf.size() - n;
  Got();
  return n + *r;
}

Result<> Input::ReadFull(std::span<uint8_t> buf, Deadline d) {
  auto r = ReadAtLeast(buf, buf.size(), d);
  if (!r) return Fail(r.error());
  return {};
}

// Inserting at the front keeps the stream order, as the returned bytes were received before those
// still pending.
void Input::Unread(std::span<const uint8_t> bytes) { pending_.insert(pending_.begin(), bytes.begin(), bytes.end()); }

// ---- Framing ----

std::string Framing::Show(std::span<const uint8_t> frame) const {
  switch (style_) {
    case TraceStyle::Text: return std::string(frame.begin(), frame.end());
    case TraceStyle::Printable: return net::Printable(frame);
    case TraceStyle::Hex: break;
  }
  return net::HexSpaced(frame);
}

Result<> Framing::Write(net::Link& link, std::span<const uint8_t> request, Deadline d) {
  // The request is traced before it is written, so a failing write shows up in the trace too.
  if (link.Tracing()) link.Trace("send " + Show(request));
  return link.Write(request, d);
}

void Framing::TraceReply(net::Link& link, std::span<const uint8_t> reply) const {
  if (link.Tracing()) link.Trace(fmt::format("recv {}\n", Show(reply)));
}

// ---- length field ----

LengthField::LengthField(size_t header, size_t max_frame, BodyLength body)
    : header_(header), max_frame_(std::max(header, max_frame)), body_(std::move(body)) {}

Result<Bytes> LengthField::Read(Input& in, std::span<const uint8_t>, Deadline d) {
  // The header and whatever of the body came with it, in one read: a reply mostly comes whole.
  // Bytes behind the frame go back to the input, as if they had stayed on the link.
  Bytes frame(max_frame_);
  auto first = in.ReadAtLeast(frame, header_, d);
  if (!first) return Fail(first.error());
  size_t n = *first;
  auto body = body_(std::span<const uint8_t>(frame).first(header_));
  // Comparing with the room left, rather than adding first, cannot overflow, and the constructor
  // keeps max_frame_ at least as large as header_. With a header of 6 and a maximum of 260, a body
  // of 254 passes and 255 is refused.
  if (!body || *body > max_frame_ - header_) {
    // What the peer sent after a header that cannot be right is not a frame either.
    in.Clear();
    (void)in.Link().ReadSome(frame, net::Clock::now());
    if (!body) return Fail(body.error());
    return Failf("frame length '{}' exceeds '{}'", header_ + *body, max_frame_);
  }
  const size_t total = header_ + *body;
  // With a header of 6, a body of 4 and 13 bytes read, the last 3 go back to the input.
  if (n > total) {
    in.Unread(std::span<const uint8_t>(frame).subspan(total, n - total));
    n = total;
  }
  if (n < total) {
    if (auto r = in.ReadFull(std::span(frame).subspan(n, total - n), d); !r) return Fail(r.error());
  }
  frame.resize(total);
  TraceReply(in.Link(), frame);
  return frame;
}

// ---- expected length ----

ExpectedLength::ExpectedLength(size_t min, size_t max, Total total)
    : min_(min), max_(std::max(min, max)), total_(std::move(total)) {}

Result<Bytes> ExpectedLength::Read(Input& in, std::span<const uint8_t> request, Deadline d) {
  Bytes frame(max_);
  auto first = in.ReadAtLeast(frame, min_, d);
  if (!first) return Fail(first.error());
  size_t n = *first;
  size_t want = std::min(total_(request, std::span(frame).first(n)), max_);
  // Only a shortfall is corrected. If more than the expected length came with the first read, the
  // surplus stays in the returned frame: 12 bytes read with 8 expected gives 12.
  if (want > n) {
    if (auto r = in.ReadFull(std::span(frame).subspan(n, want - n), d); !r) return Fail(r.error());
    n = want;
  }
  frame.resize(n);
  TraceReply(in.Link(), frame);
  return frame;
}

// ---- terminator ----

Terminator::Terminator(uint8_t end, size_t max, TraceStyle style) : Framing(style), end_(end), max_(max) {}

Result<Bytes> Terminator::Read(Input& in, std::span<const uint8_t>, Deadline d) {
  Bytes frame;
  uint8_t chunk[256];
  for (;;) {
    auto r = in.ReadAtLeast(chunk, 1, d);
    if (!r) return Fail(r.error());
    auto got = std::span<const uint8_t>(chunk, *r);
    // Searching the new chunk alone is enough because the terminator is a single byte and cannot
    // be split between reads.
    auto at = std::find(got.begin(), got.end(), end_);
    if (at != got.end()) {
      const size_t take = static_cast<size_t>(at - got.begin()) + 1;
      // The limit includes the terminator, which stays in the returned frame.
      if (frame.size() + take > max_) return Failf("frame longer than '{}' bytes", max_);
      frame.insert(frame.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(take));
      in.Unread(got.subspan(take));
      TraceReply(in.Link(), frame);
      return frame;
    }
    if (frame.size() + got.size() > max_) return Failf("frame longer than '{}' bytes", max_);
    frame.insert(frame.end(), got.begin(), got.end());
  }
}

// ---- DTU heartbeat ----

DtuHeartbeat::DtuHeartbeat(std::unique_ptr<Framing> inner, std::string heartbeat)
    : Framing(inner->Style()), inner_(std::move(inner)), heartbeat_(heartbeat.begin(), heartbeat.end()) {}

Result<> DtuHeartbeat::Write(net::Link& link, std::span<const uint8_t> request, Deadline d) {
  return inner_->Write(link, request, d);
}

Result<Bytes> DtuHeartbeat::Read(Input& in, std::span<const uint8_t> request, Deadline d) {
  // Input is taken in groups as long as the heartbeat, and groups equal to it are dropped. The
  // first different group is put back for the inner framing, so the reply has to be at least as
  // long as the heartbeat. An empty heartbeat would equal its empty group for ever, hence the
  // extra test in the loop condition.
  Bytes group(heartbeat_.size());
  do {
    if (auto r = in.ReadFull(group, d); !r) return Fail(r.error());
  } while (!heartbeat_.empty() && group == heartbeat_);
  in.Unread(group);
  return inner_->Read(in, request, d);
}

// ---- LoRa header ----

LoraHeader::LoraHeader(std::unique_ptr<Framing> inner) : Framing(inner->Style()), inner_(std::move(inner)) {}

// The order of the writes decides where they overlap: node bytes from offset 4 replace gateway
// bytes there, and the length, written last, takes offset 8 even from a fifth node byte.
Bytes LoraHeader::RequestHeader(size_t n) const {
  Bytes header(kRequestHeader, 0);
  std::copy_n(gateway_.begin(), std::min(gateway_.size(), kRequestHeader), header.begin());
  std::copy_n(node_.begin(), std::min<size_t>(node_.size(), 5), header.begin() + 4);
  header[8] = static_cast<uint8_t>(n);
  return header;
}

// The inner framing supplies just the trace style; header and request are written here as two
// writes under one deadline.
Result<> LoraHeader::Write(net::Link& link, std::span<const uint8_t> request, Deadline d) {
  Bytes header = RequestHeader(request.size());
  if (link.Tracing()) link.Trace(fmt::format("send {} {}", Show(header), Show(request)));
  if (auto w = link.Write(header, d); !w) return w;
  return link.Write(request, d);
}

Result<Bytes> LoraHeader::Read(Input& in, std::span<const uint8_t>, Deadline d) {
  uint8_t head[kReplyHeader];
  if (auto r = in.ReadFull(head, d); !r) return Fail(r.error());
  // The length is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300. The header is not part of
  // the returned reply.
  Bytes reply(static_cast<size_t>(head[25] << 8 | head[26]));
  if (auto r = in.ReadFull(reply, d); !r) return Fail(r.error());
  if (in.Link().Tracing()) in.Link().Trace(fmt::format("recv {} {}\n", Show(head), Show(reply)));
  return reply;
}

// ---- exchanges ----

Exchanger::Exchanger(std::shared_ptr<net::Link> link, std::unique_ptr<Framing> framing, Policy policy)
    : link_(std::move(link)), framing_(std::move(framing)), policy_(policy), input_(*link_) {}

// Exchange calls this while already holding the link, so Hold has to allow nesting on the same
// thread.
Result<> Exchanger::Connect() {
  auto lk = link_->Hold();
  if (auto r = link_->Connect(); !r) return r;
  if (policy_.idle == Policy::Idle::ArmOnConnect) link_->ArmIdle();
  return {};
}

Result<> Exchanger::Close() {
  auto lk = link_->Hold();
  input_.Clear();
  quieting_ = false;
  return link_->Close();
}

bool Exchanger::IsConnected() const { return link_->IsConnected(); }

void Exchanger::Abandon(Duration d) {
  auto lk = link_->Hold();
  drain(d);
}

// Expects the caller to hold the link. Without a connection it returns early and leaves both flags
// as they are.
void Exchanger::drain(Duration d) {
  if (!link_->IsConnected()) return;
  input_.Clear();
  size_t n = link_->Abandon(d);
  if (n > 0 && policy_.touch_idle_on_drain) link_->TouchIdle();
  unsettled_ = false;
  quieting_ = false;
}

// Time already passed counts towards the window: with 50 ms owed and the next use 20 ms later, 30
// ms remain. Once the window is over, a zero drain still discards what has arrived.
void Exchanger::quiet() {
  const Duration left = quiet_until_ - net::Clock::now();
  drain(left > Duration::zero() ? left : Duration::zero());
}

// settle reads the value when the debt is paid, so a change also applies to a failure that has
// already happened.
void Exchanger::SetLateWindow(Duration d) {
  auto lk = link_->Hold();
  policy_.late_window = d;
}

void Exchanger::Settle() {
  auto lk = link_->Hold();
  if (unsettled_) {
    settle();
  } else if (quieting_) {
    quiet();
  }
}

void Exchanger::settle() {
  if (policy_.late_window <= Duration::zero()) {
    drain(policy_.drain);
    return;
  }
  quieting_ = false;
  if (!link_->IsConnected()) return;
  input_.Clear();
  // The window is counted from the failure, not from now. With a late window of 2 s and a failure
  // at 10 s, the two limits passed to Drain are 12 s and 14 s.
  const Deadline first_by = failed_at_ + policy_.late_window;
  size_t n = link_->Drain(first_by, policy_.drain, first_by + policy_.late_window);
  if (n > 0 && policy_.touch_idle_on_drain) link_->TouchIdle();
  unsettled_ = false;
}

Result<Bytes> Exchanger::Exchange(std::span<const uint8_t> request, Deadline deadline, Duration wait, bool* sent) {
  auto lk = link_->Hold();
  if (sent) *sent = false;
  // A window owed to a connection that has closed since ends with it.
  if (!link_->IsConnected()) quieting_ = false;
  // Connecting has to follow the check above, because afterwards a new connection looks the same
  // as one that stayed open.
  if (auto c = Connect(); !c) return Fail(c.error());
  // At most one of these runs. Settling and quieting already discard stale input, so discard_stale
  // matters when nothing is owed.
  if (unsettled_) {
    settle();
  } else if (quieting_) {
    quiet();
  } else if (policy_.discard_stale) {
    input_.Clear();
    (void)link_->Abandon(Duration::zero());
  }
  switch (policy_.idle) {
    case Policy::Idle::ArmOnConnect: break;
    case Policy::Idle::ArmOnExchange: link_->ArmIdle(); break;
    case Policy::Idle::TouchOnExchange:
      if (link_->IdleArmed()) {
        link_->TouchIdle();
      } else {
        link_->ArmIdle();
      }
      break;
  }
  if (auto w = framing_->Write(*link_, request, deadline); !w) {
    if (policy_.close_on_write_error) (void)Close();
    return Fail(w.error());
  }
  // Set before the reply is read, so each failure below leaves the debt to the next use of the
  // link. A failed write returns earlier and owes nothing.
  unsettled_ = true;
  if (sent) *sent = true;
  if (wait > Duration::zero()) std::this_thread::sleep_for(wait);
  // Idle touching is enabled for this reply alone and switched off after the read, so later reads
  // through the input leave the timer untouched.
  input_.BeginReply(policy_.touch_idle_on_reply);
  auto reply = framing_->Read(input_, request, deadline);
  input_.BeginReply(false);
  if (!reply) {
    // The link stays open after a failed reply; this moment starts the late window used by settle.
    failed_at_ = net::Clock::now();
    return Fail(reply.error());
  }
  if (policy_.drain_after_reply) {
    // What is behind the reply is discarded at once. When the reply's last read came back short,
    // nothing was behind it on the link then, so that read would find nothing: it is left to the
    // drain window below, which the next use of the link reads anyway.
    if (policy_.drain > Duration::zero() && input_.Pending() == 0 && input_.LinkEmptied()) {
      unsettled_ = false;
      quieting_ = false;
    } else {
      drain(Duration::zero());
    }
    // This must follow the drain above, which clears quieting_. The wait is not spent here but
    // left to the next use, so the reply returns without delay.
    if (policy_.drain > Duration::zero()) {
      quiet_until_ = net::Clock::now() + policy_.drain;
      quieting_ = true;
    }
  } else {
    unsettled_ = false;
  }
  return reply;
}

}  // namespace corvane::protocol::link
