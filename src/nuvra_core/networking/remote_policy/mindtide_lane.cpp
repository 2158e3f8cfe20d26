// The lane: the action stream read on a Redis connection of the server's own, on its model
// thread, without the event loop or the redis client in between. XREADGROUP's reply is read in
// place (a request's JSON is never copied into a Python object); the requests are served one at a
// time, in order, each reply XADDed and, once Redis has taken it, the request XACKed, each its own
// command (their answers are read while the next request is computed); the update stream is read
// with the last acknowledgement, and when the batch was full the next one is asked for at once and
// read on the next pass. The loop only starts each batch and takes what the lane did not serve:
// entries the general path is to judge, replies that could not be published, ids whose XACK
// failed, the update stream's entries. The lane serves only a plain redis client over TCP speaking
// RESP2; for anything else, and for a while after the lane fails, the pass goes through the redis
// client as before.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuvra_core/networking/remote_policy/mindtide_batch.h"
#include "runtime/blocking.h"
#include "runtime/core/resp.h"
#include "runtime/streams.h"
#include "runtime/truth.h"

using namespace pybind11::literals;

namespace mindtide {
namespace {

namespace resp = nuvra::core::resp;

// A reply the server owes for longer than this (beyond the read's own BLOCK) means it is gone.
constexpr int kReplyTimeoutSeconds = 30;
// After the lane failed, passes go through the redis client this long before it is tried again.
constexpr double kRetrySeconds = 5.0;
constexpr size_t kReadChunk = 256 * 1024;
// How long an answer is looked for before the thread sleeps for it.
constexpr std::chrono::microseconds kPollFor{200};
// A batch asked for ahead is served on the loop's thread only while batches take less than this.
constexpr std::chrono::milliseconds kLongestBatchHere{250};

constexpr const char* kLaneName = "nuvra-policy-lane";

struct LaneError : std::runtime_error {
  explicit LaneError(const std::string& what, bool refused = false) : std::runtime_error(what), refused(refused) {}
  bool refused;  // the server refused the login or the database: trying again will not help
};

std::string system_error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct Address {
  std::string host;
  std::string port;
  long long db = 0;
  std::string username, password;
  bool has_username = false, has_password = false;
};

// Received bytes: grows, never shrinks, so a batch's views stay put while it is served.
class Buffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  void append(std::string_view bytes) {
    if (bytes.empty()) return;  // no storage yet is a null pointer, which memcpy may not take
    reserve(bytes.size());
    std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  char* space(size_t n) {
    reserve(n);
    return data_.get() + size_;
  }
  void grew(size_t n) { size_ += n; }
  void truncate(size_t n) { size_ = n; }

 private:
  void reserve(size_t more) {
    if (cap_ - size_ >= more) return;
    size_t cap = cap_ == 0 ? kReadChunk : cap_;
    while (cap - size_ < more) cap *= 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, cap_ = 0;
};

// One connection. The socket calls run on the model thread only; shut() may come from any thread
// and makes them fail.
class Lane {
 public:
  Lane(Address address, py::object client) : client(std::move(client)), address_(std::move(address)) {}
  ~Lane() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void shut() {
    shut_ = true;
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void ensure_connected() {
    if (shut_) throw LaneError("the connection was closed");
    if (fd_.load() >= 0) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(address_.host.c_str(), address_.port.c_str(), &hints, &found);
    if (rc != 0) throw LaneError(std::string("cannot resolve the Redis host: ") + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
    int fd = -1;
    std::string failure = "no address";
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      timeval limit{kReplyTimeoutSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect() too
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        failure = system_error_text("connect");
        ::close(fd);
        fd = -1;
      }
    }
    if (fd < 0) throw LaneError(failure);
    fd_ = fd;
    if (shut_) ::shutdown(fd, SHUT_RDWR);  // closed while connecting
    std::string hello;
    size_t replies = 1;
    if (address_.has_password) {
      resp::Command c(hello, address_.has_username ? 3 : 2);
      c.arg("AUTH");
      if (address_.has_username) c.arg(address_.username);
      c.arg(address_.password);
      ++replies;
    }
    if (address_.db != 0) {
      resp::Command(hello, 2).arg("SELECT").arg(address_.db);
      ++replies;
    }
    // Named, so that operators (and CLIENT KILL) can tell it from the redis client's connections.
    resp::Command(hello, 3).arg("CLIENT").arg("SETNAME").arg(kLaneName);
    send(hello);
    for (size_t i = 0; i < replies; ++i) {
      const resp::Value v = read(small);
      // The server's words only: an AUTH error never repeats the password.
      if (v.is(resp::Value::Kind::kError)) throw LaneError(std::string(v.text), true);
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.load(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw LaneError(system_error_text("send"));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One reply, read into `into` (its views stay valid until `into` is read into again).
  resp::Value read(Buffer& into) {
    into.clear();
    into.append(carry_);
    carry_.clear();
    for (;;) {
      resp::Value v;
      size_t used = 0;
      try {
        used = resp::Parser::parse(into.view(), v);
      } catch (const resp::ProtocolError& e) {
        throw LaneError(e.what());
      }
      if (used > 0) {
        carry_.assign(into.view().substr(used));
        into.truncate(used);
        return v;
      }
      const ssize_t n = receive(into.space(kReadChunk));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) throw LaneError("the server closed the connection");
      if (n < 0) throw LaneError(system_error_text("recv"));
      into.grew(static_cast<size_t>(n));
    }
  }

  // Redis answers a command in tens of microseconds, less than it takes to wake a thread that
  // sleeps in recv: the answer is looked for a little while first. Not on a single CPU, where
  // looking would only keep a local Redis from answering.
  ssize_t receive(char* into) {
    const int fd = fd_.load();
    if (poll_) {
      const auto until = std::chrono::steady_clock::now() + kPollFor;
      do {
        const ssize_t n = ::recv(fd, into, kReadChunk, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
      } while (std::chrono::steady_clock::now() < until);
    }
    return ::recv(fd, into, kReadChunk, 0);
  }

  const py::object client;  // the redis client whose address this is
  py::object marker;        // the future standing in _read_ahead for the batch asked for ahead
  bool read_ahead = false;  // model thread: a batch's XREADGROUP reply is still to be read
  std::atomic<bool> halt{false};
  std::chrono::steady_clock::duration last_batch{};  // how long the last batch took, loop side
  std::optional<std::chrono::steady_clock::time_point> last_end;  // model thread: the last batch's end
  Buffer entries, small;

 private:
  Address address_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> shut_{false};
  const bool poll_ = allowed_cpus() > 1;
  std::string carry_;
};

using LanePtr = std::shared_ptr<Lane>;

LanePtr lane_in(py::handle capsule) {
  if (!py::isinstance<py::capsule>(capsule)) return nullptr;
  return *static_cast<LanePtr*>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
}

LanePtr current_lane(py::handle self) { return lane_in(nuvra::attr_or(self, "_lane", py::none())); }

void drop_lane(py::handle self, bool retry_later) {
  if (LanePtr lane = current_lane(self)) lane->shut();
  self.attr("_lane") = py::none();
  if (retry_later)
    self.attr("_lane_retry_at") = nuvra::float_argument(nuvra::import("time", "monotonic")(), "time.monotonic()") + kRetrySeconds;
}

// A str as UTF-8; false when it holds what UTF-8 cannot carry (a lone surrogate).
bool utf8(py::handle text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  out.assign(data, static_cast<size_t>(size));
  return true;
}

// The redis client's address when the lane can speak for it: the plain client and pool over TCP,
// RESP2, bytes replies.
bool plain_address(py::handle client, Address& out) {
  static const py::object& kinds = nuvra::once([] {
    return py::object(py::make_tuple(nuvra::import("redis.asyncio.client", "Redis"),
                                     nuvra::import("redis.asyncio.connection", "Connection")));
  });
  if (!py::type::handle_of(client).is(kinds[py::int_(0)])) return false;
  py::object pool = nuvra::attr_or(client, "connection_pool", py::none());
  if (pool.is_none() || !nuvra::attr_or(pool, "connection_class", py::none()).is(kinds[py::int_(1)])) return false;
  py::object kw = nuvra::attr_or(pool, "connection_kwargs", py::none());
  if (!py::isinstance<py::dict>(kw)) return false;
  py::dict k = kw;
  auto get = [&](const char* key) { return k.contains(key) ? py::object(k[key]) : py::object(py::none()); };
  const py::object protocol = get("protocol");
  if (!(protocol.is_none() || nuvra::str_text(protocol) == "2")) return false;
  if (nuvra::truth(get("decode_responses")) || !get("credential_provider").is_none()) return false;
  const py::object host = get("host"), port = get("port"), db = get("db"), user = get("username"), pw = get("password");
  if (!(host.is_none() || py::isinstance<py::str>(host))) return false;
  if (!(user.is_none() || py::isinstance<py::str>(user)) || !(pw.is_none() || py::isinstance<py::str>(pw))) return false;
  // Text UTF-8 cannot carry is left to the redis client to judge: the lane does not apply.
  out.host = "localhost";
  out.port = "6379";
  if ((!host.is_none() && !utf8(host, out.host)) || (!port.is_none() && !utf8(py::str(port), out.port))) return false;
  out.db = db.is_none() ? 0 : nuvra::int_argument<long long>(py::int_(db), "db");
  out.has_username = !user.is_none();
  out.has_password = !pw.is_none();
  if (out.has_username && !utf8(user, out.username)) return false;
  if (out.has_password && !utf8(pw, out.password)) return false;
  if (out.has_username && !out.has_password) return false;  // AUTH needs a password
  return true;
}

// The lane for this pass, made on first use; null when the pass goes through the redis client.
LanePtr lane_for(py::handle self) {
  py::object client = self.attr("redis_client");
  LanePtr lane = current_lane(self);
  if (lane && lane->client.is(client)) return lane;
  if (lane) drop_lane(self, false);  // the server connected again
  if (client.is_none()) return nullptr;
  if (nuvra::attr_or(self, "_lane_refused", py::none()).is(client)) return nullptr;
  py::object retry_at = nuvra::attr_or(self, "_lane_retry_at", py::none());
  if (!retry_at.is_none() && nuvra::float_argument(nuvra::import("time", "monotonic")(), "time.monotonic()") <
                                 nuvra::float_argument(retry_at, "_lane_retry_at"))
    return nullptr;
  Address address;
  if (!plain_address(client, address)) return nullptr;
  lane = std::make_shared<Lane>(std::move(address), client);
  self.attr("_lane") = py::capsule(new LanePtr(lane), [](void* p) { delete static_cast<LanePtr*>(p); });
  return lane;
}

// `wait`: BLOCK for the usual time when nothing is there; without, an empty stream answers at once.
void append_read(std::string& out, const std::string& topic, const std::string& group, const std::string& consumer,
                 long count, bool wait) {
  resp::Command c(out, wait ? 11 : 9);
  c.arg("XREADGROUP").arg("GROUP").arg(group).arg(consumer).arg("COUNT").arg(count);
  if (wait) c.arg("BLOCK").arg(kReadBlockMs);
  c.arg("STREAMS").arg(topic).arg(">");
}

// The update stream is read without a group, after the server's own cursor: every server reads
// every update.
void append_update_read(std::string& out, const std::string& topic, const std::string& after, long count) {
  resp::Command(out, 6).arg("XREAD").arg("COUNT").arg(count).arg("STREAMS").arg(topic).arg(after);
}

struct Entry {
  std::string_view id;
  bool no_fields = false;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

// XREADGROUP's reply for one stream: nil when nothing came.
std::vector<Entry> entries_of(const resp::Value& reply) {
  using Kind = resp::Value::Kind;
  std::vector<Entry> out;
  if (reply.is(Kind::kNil)) return out;
  if (reply.is(Kind::kError)) throw LaneError(std::string(reply.text));
  if (!reply.is(Kind::kArray)) throw LaneError("unexpected XREADGROUP reply");
  for (const resp::Value& stream : reply.items) {
    if (!stream.is(Kind::kArray) || stream.items.size() != 2 || !stream.items[1].is(Kind::kArray))
      throw LaneError("unexpected XREADGROUP reply");
    for (const resp::Value& e : stream.items[1].items) {
      if (!e.is(Kind::kArray) || e.items.size() != 2 || !e.items[0].is(Kind::kBulk))
        throw LaneError("unexpected stream entry");
      Entry entry;
      entry.id = e.items[0].text;
      const resp::Value& fields = e.items[1];
      if (fields.is(Kind::kNil)) {
        entry.no_fields = true;
      } else {
        if (!fields.is(Kind::kArray) || fields.items.size() % 2 != 0) throw LaneError("unexpected stream entry");
        for (size_t i = 0; i < fields.items.size(); i += 2) {
          if (!fields.items[i].is(Kind::kBulk) || !fields.items[i + 1].is(Kind::kBulk))
            throw LaneError("unexpected stream entry");
          entry.fields.emplace_back(fields.items[i].text, fields.items[i + 1].text);
        }
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// As the redis client gives it: (id, {field: value}), the last of repeated fields counting.
py::tuple python_entry(const Entry& e) {
  py::bytes id(e.id.data(), e.id.size());
  if (e.no_fields) return py::make_tuple(id, py::none());
  py::dict fields;
  for (const auto& [k, v] : e.fields) fields[py::bytes(k.data(), k.size())] = py::bytes(v.data(), v.size());
  return py::make_tuple(id, fields);
}

Request request_of(const Entry& e) {
  if (e.no_fields) return {};
  std::string_view data, correlation, unique, timestamp;
  bool has_timestamp = false;
  for (const auto& [k, v] : e.fields) {  // the last of repeated fields counts
    if (k == "data") {
      data = v;
    } else if (k == "correlation_id") {
      correlation = v;
    } else if (k == "unique_id") {
      unique = v;
    } else if (k == "timestamp") {
      timestamp = v;
      has_timestamp = true;
    }
  }
  return plain_request(e.id, data, correlation, unique, has_timestamp ? &timestamp : nullptr);
}

void append_reply(std::string& out, const std::string& topic, const Request& r, std::string_view reply,
                  const std::string& timestamp) {
  const bool correlated = !r.correlation.empty();
  resp::Command c(out, correlated ? 9 : 7);
  c.arg("XADD").arg(topic).arg("*").arg("data").arg(reply).arg("timestamp").arg(timestamp);
  if (correlated) c.arg("correlation_id").arg(r.correlation);
}

void append_ack(std::string& out, const std::string& topic, const std::string& group, std::string_view id) {
  resp::Command(out, 4).arg("XACK").arg(topic).arg(group).arg(id);
}

// What the model thread's part of one pass returns, by position: kRead is false when the lane
// failed before it had entries; kBroken when the connection is no longer usable; kUnserved when
// entries it read stay pending unserved; kRefused when the server refused the login; kUpdates the
// update stream's entries when the lane read them (else None), kUpdatesLost when that read's
// answer was lost.
enum Outcome : size_t {
  kRead, kEntries, kLeftovers, kUnpublished, kUnacked, kAnswered, kBroken, kUnserved, kFailure, kRefused, kUpdates,
  kUpdatesLost
};

py::tuple lane_in_worker(py::object self, py::tuple job) {
  using Kind = resp::Value::Kind;
  LanePtr lane = lane_in(job[0]);
  // Stream, group and consumer names go on the wire: text UTF-8 cannot carry is refused, naming them.
  const std::string topic = nuvra::name_text(job[1], "compute_action_topic"),
                    group = nuvra::name_text(job[2], "consumer_group"), consumer = nuvra::name_text(job[3], "consumer_name");
  const bool serve = nuvra::truth(job[4]), ahead_wanted = nuvra::truth(job[5]);
  const std::string output = nuvra::name_text(job[6], "output_topic");
  const bool updates_wanted = !job[7].is_none();
  const std::string update_topic = updates_wanted ? nuvra::name_text(job[7], "update_policy_topic") : std::string(),
                    update_after = updates_wanted ? nuvra::name_text(job[8], "_update_cursor") : std::string();
  py::list leftovers, unpublished, unacked;
  py::object updates = py::none();
  bool updates_lost = false;
  auto outcome = [&](bool read, size_t n, size_t answered, bool broken, bool unserved, const std::string& failure,
                     bool refused = false) {
    return py::make_tuple(read, n, leftovers, unpublished, unacked, answered, broken, unserved, failure, refused,
                          updates, updates_lost);
  };

  StageClock clock;
  if (lane->last_end) StageClock::add(Stage::kLoop, clock.last() - *lane->last_end);
  lane->last_end.reset();
  std::vector<Entry> entries;
  try {
    py::gil_scoped_release unlocked;
    lane->ensure_connected();
    if (!lane->read_ahead) {
      std::string ask;
      append_read(ask, topic, group, consumer, kComputeBatch, true);
      lane->send(ask);
    }
    lane->read_ahead = false;
    entries = entries_of(lane->read(lane->entries));
  } catch (const LaneError& e) {
    return outcome(false, 0, 0, true, false, e.what(), e.refused);
  }
  const size_t n = entries.size();
  if (!serve) {
    for (const Entry& e : entries) leftovers.append(python_entry(e));
    return outcome(true, n, 0, false, false, "");
  }

  std::vector<Request> requests;
  requests.reserve(n);
  for (const Entry& e : entries) requests.push_back(request_of(e));
  bool broken = false, unserved = false;
  size_t answered = 0;
  std::string failure, command;
  auto lost = [&](const LaneError& e, size_t i) {
    broken = true;
    failure = e.what();
    unserved = unserved || i + 1 < n;
  };
  auto id_of = [&](size_t j) { return py::str(entries[j].id.data(), entries[j].id.size()); };
  auto rest_to_general_path = [&](size_t from) {
    for (size_t j = from; j < n; ++j) leftovers.append(python_entry(entries[j]));
  };
  auto answer_kind = [&]() {
    py::gil_scoped_release unlocked;
    return lane->read(lane->small).kind;
  };
  // One request at a time, in order: its reply is published, and once Redis has taken the reply
  // the request is acknowledged, each its own command. The answers are read only when the next
  // request has been computed (Redis took the commands meanwhile, so their round trips cost
  // nothing), and the acknowledgement goes out with the next reply.
  std::optional<size_t> acking, publishing, to_ack;  // XACK sent; XADD sent; XADD taken, XACK due
  py::object publishing_reply;
  // Unknown whether the reply went out: it is published again the general way.
  auto reply_unknown = [&](const LaneError& e) {
    const size_t j = *publishing;
    publishing.reset();
    unpublished.append(py::make_tuple(python_entry(entries[j]), std::move(publishing_reply)));
    lost(e, j);
  };
  auto settle = [&]() {  // false when the batch stops here
    if (acking) {
      const size_t j = *acking;
      acking.reset();
      Kind kind = Kind::kNil;
      try {
        kind = answer_kind();
      } catch (const LaneError& e) {
        unacked.append(id_of(j));
        publishing ? reply_unknown(e) : lost(e, j);
        return false;
      }
      if (kind != Kind::kInteger) unacked.append(id_of(j));  // acknowledged again through the redis client
      if (kind != Kind::kInteger && kind != Kind::kError) {
        const LaneError desync("unexpected XACK reply");
        publishing ? reply_unknown(desync) : lost(desync, j);
        return false;
      }
    }
    if (publishing) {
      bool published = false;
      try {
        published = answer_kind() == Kind::kBulk;
      } catch (const LaneError& e) {
        reply_unknown(e);
        return false;
      }
      const size_t j = *publishing;
      publishing.reset();
      if (!published) {  // refused: the general way reports it, then serves the rest in order
        unpublished.append(py::make_tuple(python_entry(entries[j]), std::move(publishing_reply)));
        rest_to_general_path(j + 1);
        return false;
      }
      publishing_reply = py::object();
      ++answered;
      to_ack = j;
    }
    return true;
  };
  size_t i = 0;
  {
    SensorReader reader(requests);
    clock.mark(Stage::kRead);
    for (; i < n; ++i) {
      if (lane->halt) {  // the loop gave up on the batch: the rest stay pending
        unserved = true;
        break;
      }
      py::object reply = py::none();
      try {
        nuvra::core::Float32Nest nest;
        const bool plain = reader.take(i, nest);
        clock.mark(Stage::kNumbers);
        if (plain) reply = reply_in_worker(self, requests[i], nest, &clock);
      } catch (...) {
        nuvra::rethrow_unless_ordinary();  // an interrupt leaves; the rest stay pending
        reply = py::none();  // the general path runs it again and reports what fails
      }
      if (!settle()) break;
      if (reply.is_none()) {
        rest_to_general_path(i);
        break;
      }
      command.clear();
      if (to_ack) append_ack(command, topic, group, entries[*to_ack].id);
      append_reply(command, output, requests[i], py::cast<std::string_view>(reply), envelope_timestamp());
      try {
        py::gil_scoped_release unlocked;
        lane->send(command);
      } catch (const LaneError& e) {
        if (to_ack) unacked.append(id_of(*to_ack));
        to_ack.reset();
        unpublished.append(py::make_tuple(python_entry(entries[i]), reply));
        lost(e, i);
        break;
      }
      acking = std::exchange(to_ack, std::nullopt);
      publishing = i;
      publishing_reply = std::move(reply);
      clock.mark(Stage::kPublish);
      stage_totals().requests.fetch_add(1, std::memory_order_relaxed);
    }
    if (!broken) settle();
  }
  // The last acknowledgement goes out with the update stream's read, when the lane takes it for
  // the loop: the read the pass would make next, without its round trip through the redis client.
  const bool read_updates = updates_wanted && !broken && !lane->halt && i == n && n > 0 && py::len(leftovers) == 0 &&
                            py::len(unpublished) == 0;
  command.clear();
  if (to_ack) append_ack(command, topic, group, entries[*to_ack].id);
  if (read_updates) append_update_read(command, update_topic, update_after, kUpdateBatch);
  if (!command.empty()) {
    bool sent = false;
    try {
      py::gil_scoped_release unlocked;
      lane->send(command);
      sent = true;
    } catch (const LaneError& e) {
      if (to_ack) unacked.append(id_of(*to_ack));
      lost(e, n);
      updates_lost = read_updates;  // it may have gone out
    }
    acking = std::exchange(to_ack, std::nullopt);
    if (sent && settle() && read_updates) {
      try {
        resp::Value answer;
        {
          py::gil_scoped_release unlocked;
          answer = lane->read(lane->small);
        }
        // An error answer delivered nothing: the loop reads the stream itself and reports it.
        if (!answer.is(Kind::kError)) {
          py::list read;
          for (const Entry& e : entries_of(answer)) read.append(python_entry(e));
          updates = std::move(read);
        }
      } catch (const LaneError& e) {
        lost(e, n);
        updates_lost = true;
      }
    } else if (read_updates && broken) {
      updates_lost = true;
    }
  }
  // A full batch served: more are likely waiting, so the next one is asked for now (without
  // waiting, so that reading it never idles) and read next pass.
  const bool ahead = ahead_wanted && !broken && i == n && n == static_cast<size_t>(kComputeBatch) && !lane->halt &&
                     py::len(unacked) == 0;
  if (ahead) {
    command.clear();
    append_read(command, topic, group, consumer, kComputeBatch, false);
    try {
      py::gil_scoped_release unlocked;
      lane->send(command);
      lane->read_ahead = true;
    } catch (const LaneError& e) {
      lost(e, n);
    }
  }
  clock.mark(Stage::kPublish);
  lane->last_end = clock.last();
  return outcome(true, n, answered, broken, unserved, failure);
}

py::object lane_fn() {
  return nuvra::once([] { return py::object(py::cpp_function(&lane_in_worker)); });
}

}  // namespace

bool lane_applies(py::handle self) {
  py::dict recovery = self.attr("_pending_recovery");
  if (recovery.contains(py::make_tuple(self.attr("compute_action_topic"), self.attr("consumer_group")))) return false;
  return batch_path_applies(self) && lane_for(self) != nullptr;
}

bool is_lane_read_ahead(py::handle self, py::handle ahead) {
  LanePtr lane = current_lane(self);
  return lane && !ahead.is_none() && lane->marker.is(ahead);
}

void close_lane(py::handle self) { drop_lane(self, false); }

namespace {

// The lane failed: passes go through the redis client, for a while, or for good once the server
// refused its login.
void give_up_lane(py::handle self, const LanePtr& lane, const std::string& failure, bool refused) {
  log().warning(std::string(refused ? "Reading action requests through the redis client: "
                                    : "Reading action requests through the redis client for now: ") +
                failure);
  drop_lane(self, true);
  if (refused) self.attr("_lane_refused") = lane->client;
}

}  // namespace

nuvra::Task serve_by_lane(py::object self, py::object topic, py::object group, bool serve) {
  LanePtr lane = lane_for(self);
  if (!lane) co_return py::bool_(false);
  lane->marker = py::none();
  lane->halt = false;
  const bool ahead_wanted =
      serve && nuvra::truth(self.attr("_is_running")) && nuvra::truth(self.attr("_serving"));
  // The serving loop reads the update stream next: through the lane, when that read would do no
  // more (the stream is not recovering, the loop reads it the usual way, and what the lane read of
  // it before has been served).
  py::object update_topic = self.attr("update_policy_topic");
  const bool updates_wanted = ahead_wanted && self.attr("_update_entries").is_none() &&
                              !is_replaced(self, "_process_update_policy_messages") &&
                              !is_replaced(self, "_read_update_messages");
  py::tuple job = py::make_tuple(self.attr("_lane"), topic, group, self.attr("consumer_name"), serve, ahead_wanted,
                                 self.attr("output_topic"), updates_wanted ? update_topic : py::object(py::none()),
                                 self.attr("_update_cursor"));
  py::tuple r;
  bool served_here = false;
  // A batch asked for ahead is read without waiting: when it is empty, the pass has not waited
  // for requests yet, and the update stream's read must not wait either.
  self.attr("_read_waited") = !lane->read_ahead;
  const auto began = std::chrono::steady_clock::now();
  if (lane->read_ahead && lane->last_batch < kLongestBatchHere) {
    // The batch asked for ahead answers without waiting, and its requests are served one at a
    // time anyway: a hop to the model thread and back would only add two thread wake-ups. Not
    // while a model is being loaded, which the loop does not wait for, nor when batches take
    // long enough that the loop would keep nothing fresh meanwhile.
    ModelLock held(self, false);
    if (held.held()) {
      r = lane_in_worker(self, job);
      served_here = true;
    }
  }
  if (!served_here) {
    try {
      r = co_await in_worker(lane_fn(), self, job);
    } catch (...) {
      nuvra::park_if_thread_exit();
      lane->halt = true;  // the worker stops after its current entry; the rest stay pending
      throw;
    }
  }
  lane->last_batch = std::chrono::steady_clock::now() - began;
  const std::string failure = nuvra::str_text(r[kFailure]);
  if (!nuvra::truth(r[kRead])) {
    // Entries may have been delivered with a reply that was lost: the stream recovers first.
    give_up_lane(self, lane, failure, nuvra::truth(r[kRefused]));
    recover(self, topic, group);
    co_return py::bool_(false);
  }
  self.attr("_served") = r[kEntries];
  // A lost answer of the update read took nothing: the loop reads after the same cursor again.
  if (!r[kUpdates].is_none()) self.attr("_update_entries") = r[kUpdates];
  if (lane->read_ahead) {
    // Stands for the batch asked for ahead; cancelling it (the loop ended) closes the lane, and
    // what that batch delivered stays pending.
    py::object marker = nuvra::import("asyncio", "get_running_loop")().attr("create_future")();
    std::weak_ptr<Lane> weak = lane;
    marker.attr("add_done_callback")(py::cpp_function([weak](py::object future) {
      if (!nuvra::truth(future.attr("cancelled")())) return;
      if (LanePtr l = weak.lock()) l->shut();
    }));
    lane->marker = marker;
    self.attr("_read_ahead") = marker;
  }
  const bool broken = nuvra::truth(r[kBroken]);
  if (broken) give_up_lane(self, lane, failure, false);
  if (broken || nuvra::truth(r[kUnserved])) recover(self, topic, group);
  for (py::handle pair : py::list(r[kUnpublished]))
    co_await answer_unpublished(self, py::reinterpret_borrow<py::object>(pair[py::int_(0)]),
                                py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
  py::list unacked = r[kUnacked];
  if (py::len(unacked) > 0) co_await acknowledge_all(self, unacked, topic, group);
  const size_t answered = nuvra::int_argument<size_t>(r[kAnswered], "answered");
  if (answered > 0) log().debug("Answered " + std::to_string(answered) + " action request(s) from their entries' bytes");
  py::list leftovers = r[kLeftovers];
  if (py::len(leftovers) > 0) {
    if (serve && batch_path_applies(self)) {
      co_await serve_entries(self, leftovers);
    } else {
      for (py::handle entry : leftovers) co_await serve_entry_generally(self, py::reinterpret_borrow<py::object>(entry));
    }
  }
  co_return py::bool_(true);
}

}  // namespace mindtide
