#include "quenlith_client/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "http/headers.hpp"
#include "http/http_fetch.hpp"
#include "http/os_error.hpp"
#include "http/status.hpp"
#include "http/trust_roots.hpp"

namespace quenlith_client {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// The multi handle on its strand

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// The waiting coroutine's completion handler, whatever its type.
struct Handler {
  struct Base {
    virtual ~Base() = default;
    // Hands the outcome over on the handler's own executor, never from inside
    // the strand's call stack.
    virtual void complete(HttpOutcome outcome) = 0;
  };
  template <class H>
  struct Of final : Base {
    explicit Of(H h) : handler(std::move(h)) {}
    void complete(HttpOutcome outcome) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
    }
    H handler;
  };
  std::unique_ptr<Base> impl;
};

// One socket libcurl asked us to watch. The descriptor only borrows the fd:
// libcurl opens and closes it.
struct Watch {
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  CURL* easy = nullptr;  // the transfer libcurl last watched it for
  bool reading = false;
  bool writing = false;

  Watch(const Strand& strand, curl_socket_t fd) : descriptor(strand, fd) {}
  ~Watch() { descriptor.release(); }
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  HttpOutcome outcome;
  Handler handler;
  std::shared_ptr<HttpClient> client;  // alive while the transfer runs
  HttpClient::Impl* impl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  http::BodyLimit limit{kMaxReplyBytes};  // for a body read into memory
  // How a body read into memory is kept, as kMaxReplyBytes says: whole (or
  // the transfer fails), cut at the limit, or dropped (a success the caller
  // does not read, up to kDroppedBodyBytes). Its status settles it at the
  // first chunk.
  enum class Keep { Undecided, Whole, Cut, Dropped } keep = Keep::Undecided;
  std::size_t dropped = 0;
  // Ends a dropped body that has not come whole kDroppedBodyWait after its head.
  std::optional<asio::steady_timer> drop_deadline;
  // An error's body stopped once it had all its caller keeps: it ended well.
  bool enough = false;
  // For a sink: the transfer pauses while the sink has a chunk. libcurl then
  // delivers the held bytes again, and the first `sink_ahead` of them are
  // ones the sink already took.
  std::size_t sink_ahead = 0;
  // A sink's late answer and a late cancellation check it.
  std::shared_ptr<char> alive = std::make_shared<char>();
  bool out_of_memory = false;  // the reply did not fit in memory: the transfer ends on it
  // Its connection could not be watched (see HttpClient::Impl::unwatched):
  // why, and its place in the list of transfers to end for it.
  std::exception_ptr watch_failure;
  boost::system::error_code watch_error;
  Transfer* next_unwatched = nullptr;
  bool listed_unwatched = false;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Whether a reply of this status answers the transfer's caller with its head:
// a success whose body the caller neither reads nor streams (an upload part's).
bool answered_at_head(const Transfer& t, long status) {
  return !t.request.sink && !t.request.reads_success_body && http::is_success(status);
}

void complete(Handler handler, HttpOutcome outcome, const Strand&) { handler.impl->complete(std::move(outcome)); }

// libcurl's own connect time limit is 300 s when none is set; this one is
// beyond any real wait.
constexpr long kNoConnectLimitMs = LONG_MAX / 2;

}  // namespace

struct HttpClient::Impl {
  std::shared_ptr<void> keep_alive;  // declared first: released last
  Strand strand;
  std::string user_agent;
  // The trust roots as the environment named them when the client was made.
  http::TrustRoots roots;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // Transfers whose connection could not be watched, ended by settle() once
  // libcurl's call returns (libcurl's callbacks may not remove a handle).
  Transfer* unwatched_transfers = nullptr;
  std::weak_ptr<HttpClient> self;

  Impl(asio::any_io_executor ex, std::shared_ptr<void> keep, std::string ua, http::TrustRoots r)
      : keep_alive(std::move(keep)), strand(asio::make_strand(ex)), user_agent(std::move(ua)), roots(std::move(r)),
        timer(strand) {}

  ~Impl() {
    timer.cancel();
    watches.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  void start(std::unique_ptr<Transfer> t);
  void act(curl_socket_t fd, int events);
  void finish_done();
  void finish(Transfer* t, CURLcode code);
  void resume(Transfer* t, bool taken);
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w);
  bool unwatched(CURL* easy, std::exception_ptr failure, boost::system::error_code ec = {});
  void settle();

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static int watch(Impl* impl, CURL* easy, curl_socket_t fd, int what);
  static int wait_for(Impl* impl, long timeout_ms);
};

// Nothing may unwind through libcurl. A watch that cannot be made (no memory,
// or the event poller refuses the descriptor) ends the transfer it was asked
// for, with the reason, and nothing else: HTTP/1.1 gives each connection one
// transfer at a time. A wait for the timer that cannot be made, or a watch
// asked for no transfer of ours, is reported with the -1 libcurl asks for;
// libcurl then takes the whole multi handle for dead: its transfers end with
// "aborted by callback" when next driven, and one it no longer drives waits
// until its caller gives up.
int HttpClient::Impl::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* impl = static_cast<Impl*>(userp);
  try {
    return watch(impl, easy, fd, what);
  } catch (const std::exception&) {
    return impl->unwatched(easy, std::current_exception()) ? 0 : -1;
  }
}

int HttpClient::Impl::watch(Impl* impl, CURL* easy, curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    // Let go of the descriptor now, not when its last pending wait ends: a
    // pooled connection comes back under the same fd, and registering it
    // again while the old registration lives fails.
    auto it = impl->watches.find(fd);
    if (it != impl->watches.end()) {
      it->second->descriptor.release();
      impl->watches.erase(it);
    }
    return 0;
  }
  // The watch is made before its entry, so a failure to make it leaves none
  // behind empty.
  auto it = impl->watches.find(fd);
  if (it == impl->watches.end()) it = impl->watches.emplace(fd, std::make_shared<Watch>(impl->strand, fd)).first;
  const auto& w = it->second;
  w->wanted = what;
  w->easy = easy;
  impl->arm(fd, w);
  return 0;
}

void HttpClient::Impl::arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
  auto wait = [&](bool& pending, asio::posix::descriptor_base::wait_type type, int wanted_bit, int event) {
    if (pending || !(w->wanted & wanted_bit)) return;
    pending = true;
    bool* flag = &pending;
    w->descriptor.async_wait(type, [self = this->self, w, fd, flag, wanted_bit, event](boost::system::error_code ec) {
      *flag = false;
      auto client = self.lock();
      if (!client || ec == asio::error::operation_aborted) return;
      Impl& impl = *client->impl_;
      auto it = impl.watches.find(fd);
      // The watch was replaced or dropped meanwhile, or libcurl stopped caring.
      if (it == impl.watches.end() || it->second != w || !(w->wanted & wanted_bit)) return;
      // The event poller refused the wait: nothing would ever wake it.
      if (ec) {
        impl.unwatched(w->easy, nullptr, ec);
        return impl.settle();
      }
      impl.act(fd, event);
    });
  };
  wait(w->reading, asio::posix::descriptor_base::wait_read, CURL_POLL_IN, CURL_CSELECT_IN);
  wait(w->writing, asio::posix::descriptor_base::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT);
}

int HttpClient::Impl::on_timer(CURLM*, long timeout_ms, void* userp) {
  try {
    return wait_for(static_cast<Impl*>(userp), timeout_ms);
  } catch (const std::exception&) {
    return -1;
  }
}

int HttpClient::Impl::wait_for(Impl* impl, long timeout_ms) {
  impl->timer.cancel();
  if (timeout_ms < 0) return 0;
  impl->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  impl->timer.async_wait([self = impl->self](boost::system::error_code ec) {
    auto client = self.lock();
    if (!client || ec) return;
    client->impl_->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void HttpClient::Impl::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi, fd, events, &running);
  finish_done();
  // libcurl wants to hear about the socket again while it still watches it.
  if (fd != CURL_SOCKET_TIMEOUT) {
    auto it = watches.find(fd);
    if (it != watches.end()) {
      try {
        arm(fd, it->second);
      } catch (const std::exception&) {
        unwatched(it->second->easy, std::current_exception());
      }
    }
  }
  settle();
}

// Notes a transfer whose connection can no longer be watched: no event would
// ever drive it on. False when `easy` is no transfer of ours.
bool HttpClient::Impl::unwatched(CURL* easy, std::exception_ptr failure, boost::system::error_code ec) {
  Transfer* t = nullptr;
  if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t)) != CURLE_OK ||
      t == nullptr)
    return false;
  if (t->listed_unwatched) return true;
  t->watch_failure = std::move(failure);
  t->watch_error = ec;
  t->listed_unwatched = true;
  t->next_unwatched = std::exchange(unwatched_transfers, t);
  return true;
}

// Ends the transfers unwatched() noted. Ending one may note another.
void HttpClient::Impl::settle() {
  while (Transfer* t = unwatched_transfers) {
    unwatched_transfers = t->next_unwatched;
    t->listed_unwatched = false;
    finish(t, CURLE_SEND_ERROR);
  }
}

void HttpClient::Impl::finish_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    finish(t, msg->data.result);
  }
}

// Ends a transfer, whether libcurl finished it or we stop it.
void HttpClient::Impl::finish(Transfer* raw, CURLcode code) {
  CURL* easy = raw->easy;
  curl_multi_remove_handle(multi, easy);
  std::unique_ptr<Transfer> t(raw);
  if (t->listed_unwatched) {  // ended otherwise before settle() came to it
    Transfer** at = &unwatched_transfers;
    while (*at != raw) at = &(*at)->next_unwatched;
    *at = raw->next_unwatched;
  }
  // A watch libcurl keeps after the transfer (a connection it pools) names it no more.
  for (auto& [fd, w] : watches)
    if (w->easy == easy) w->easy = nullptr;
  HttpOutcome& out = t->outcome;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  if (code == CURLE_WRITE_ERROR && t->enough) code = CURLE_OK;
  // The answer came with the head: whatever ended the transfer after it (the
  // body cut short, a reset, a broken chunk, a TLS stream ended without its
  // close, the rest of the request not taken) costs the connection and
  // nothing else. libcurl has closed it already, as it does every connection
  // whose transfer failed or was stopped early, so it never goes back to the
  // pool with a reply half read.
  if (out.head_received && answered_at_head(*t, out.status)) code = CURLE_OK;
  out.curl_code = code;
  if (t->out_of_memory) {
    out.curl_code = CURLE_OUT_OF_MEMORY;
    out.curl_detail = http::body_out_of_memory_text(out.body.size());
    out.body = std::string();
  } else if (t->limit.exceeded(code)) {
    out.body_too_long = true;
    out.curl_detail = t->limit.text();
    out.body = std::string();
  } else if (code != CURLE_OK && (t->watch_failure || t->watch_error)) {
    out.unwatched = true;
    out.curl_detail = "cannot watch the connection: " +
                      (t->watch_failure ? http::failure_text(t->watch_failure) : t->watch_error.message());
  } else if (code != CURLE_OK) {
    out.curl_detail = t->error[0] != '\0' ? t->error : curl_easy_strerror(code);
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) out.url = effective;
  complete(std::move(t->handler), std::move(out), strand);
}

// A paused transfer whose sink is done with its chunk reads on. A failed
// chunk ends it here: libcurl would lose the failure of the bytes it
// delivers again on resuming, and wait on.
void HttpClient::Impl::resume(Transfer* t, bool taken) {
  if (!taken) return finish(t, CURLE_WRITE_ERROR);
  if (const CURLcode code = curl_easy_pause(t->easy, CURLPAUSE_CONT); code != CURLE_OK) finish(t, code);
  settle();
}

namespace {

// What a sink calls once it is done with its chunk: the transfer reads on,
// unless it has ended meanwhile.
HttpRequest::Taken resume_when_taken(Transfer* t) {
  return [t, impl = t->impl, client = t->client, alive = std::weak_ptr<char>(t->alive)](bool ok) {
    asio::post(impl->strand, [t, impl, client, alive, ok] {
      if (alive.lock()) impl->resume(t, ok);
    });
  };
}

// A body read into memory, chunk by chunk. Returning less than `len` stops
// the transfer.
std::size_t keep_body(Transfer* t, const char* data, std::size_t len) {
  using Keep = Transfer::Keep;
  std::string& body = t->outcome.body;
  if (t->keep == Keep::Undecided) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->keep = !http::is_success(status)       ? Keep::Cut
              : t->request.reads_success_body ? Keep::Whole
                                              : Keep::Dropped;
    // A body announced longer than the limit is refused before any of it is kept.
    curl_off_t announced = -1;
    if (t->keep == Keep::Whole &&
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        !t->limit.admit(0, static_cast<std::size_t>(announced)))
      return 0;
  }
  if (t->keep == Keep::Dropped) {
    // The caller has its answer: a body longer than it is worth reading for
    // the connection's sake is left where it is.
    if (len > kDroppedBodyBytes - t->dropped) return 0;
    t->dropped += len;
    return len;
  }
  if (t->keep == Keep::Whole) {
    if (!t->limit.admit(body.size(), len)) return 0;
    body.append(data, len);
    return len;
  }
  const std::size_t room = t->limit.room(body.size());
  body.append(data, std::min(len, room));
  if (len <= room) return len;
  t->enough = true;
  return 0;
}

// libcurl's callbacks are called from C: nothing may unwind out of them. A
// reply that does not fit in memory fails its own transfer, nothing else.
std::size_t on_body_unguarded(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->request.sink) return keep_body(t, data, len);
  if (t->sink_ahead >= len) {
    t->sink_ahead -= len;
    return len;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  std::string chunk(data + t->sink_ahead, len - t->sink_ahead);
  if (!t->request.sink(std::move(chunk), status, resume_when_taken(t))) return 0;
  t->sink_ahead = len;
  return CURL_WRITEFUNC_PAUSE;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  try {
    return on_body_unguarded(data, size, n, user);
  } catch (const std::bad_alloc&) {
    static_cast<Transfer*>(user)->out_of_memory = true;
    return 0;  // a write error: the transfer ends
  }
}

// A success whose body the caller does not read has its answer at its head.
// Its body is read on only if it may keep the connection in the pool, as
// kDroppedBodyBytes says: announced short enough, and whole in time.
// Returning false ends the transfer there, as does a deadline that cannot be
// set (no memory): the call has its answer, only the connection is lost, and
// nothing unwinds through libcurl.
bool read_on_for_the_connection(Transfer* t) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced > static_cast<curl_off_t>(kDroppedBodyBytes))
    return false;
  try {
    auto& deadline = t->drop_deadline.emplace(t->impl->strand);
    deadline.expires_after(kDroppedBodyWait);
    deadline.async_wait([t, impl = t->impl, client = t->client,
                         alive = std::weak_ptr<char>(t->alive)](boost::system::error_code ec) {
      if (ec || !alive.lock()) return;  // the body came whole (or the transfer ended otherwise)
      impl->finish(t, CURLE_OK);
      impl->settle();
    });
  } catch (const std::exception&) {
    t->drop_deadline.reset();
    return false;
  }
  return true;
}

// Tells apart failures before and after the final reply's head.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->outcome.head_received = false;
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx head is followed by the real one.
    if (status >= 200) t->outcome.head_received = true;
    if (answered_at_head(*t, status) && !read_on_for_the_connection(t)) return 0;
  }
  return size * n;
}

}  // namespace

void HttpClient::Impl::start(std::unique_ptr<Transfer> t) {
  CURL* e = t->easy;
  const HttpRequest& rq = t->request;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  http::apply_redirect_rule(e, rq.url);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  http::apply_trust_roots(e, roots);
  http::apply_proxy(e, rq.url);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kNoConnectLimitMs);
  if (!user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());

  t->headers = curl_slist_append(t->headers, "Expect:");
  for (const auto& h : rq.headers) t->headers = curl_slist_append(t->headers, h.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  switch (rq.method) {
    case HttpRequest::Method::Get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case HttpRequest::Method::Delete:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      [[fallthrough]];
    case HttpRequest::Method::Post: {
      const std::string& body = rq.body ? *rq.body : (t->request.body.emplace());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      break;
    }
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());

  const CURLMcode rc = curl_multi_add_handle(multi, e);
  if (rc != CURLM_OK) {
    t->outcome.curl_code = CURLE_FAILED_INIT;
    t->outcome.curl_detail = curl_multi_strerror(rc);
    complete(std::move(t->handler), std::move(t->outcome), strand);
    return;
  }
  t.release();  // owned by the multi handle until finish_done
  settle();
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::create(asio::any_io_executor executor, std::shared_ptr<void> keep_alive,
                                               std::string user_agent, http::TrustRoots roots) {
  http::global_init();
  auto impl = std::make_unique<Impl>(std::move(executor), std::move(keep_alive), std::move(user_agent), std::move(roots));
  impl->multi = curl_multi_init();
  Impl* raw = impl.get();
  curl_multi_setopt(raw->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(raw->multi, CURLMOPT_SOCKETDATA, raw);
  curl_multi_setopt(raw->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(raw->multi, CURLMOPT_TIMERDATA, raw);
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(impl)));
  raw->self = client;
  return client;
}

namespace {

// libcurl sends header lines as given: a value holding CR or LF would add
// headers, or a whole request, of its own.
bool sendable(const std::vector<std::string>& header_lines) {
  return std::ranges::all_of(header_lines, [](std::string_view line) {
    const auto colon = std::min(line.find(':'), line.size());
    return http::valid_header_name(line.substr(0, colon)) &&
           http::valid_header_value(line.substr(std::min(colon + 1, line.size())));
  });
}

// A terminal cancellation ends a transfer whose result nobody can take any
// more: it is abandoned where it is, and its connection closes rather than
// read on. The slot is emitted and cleared on the awaiting coroutine's
// executor; the transfer is ended on the client's strand, after its start,
// unless it has ended already.
void stop_on_cancellation(asio::cancellation_slot slot, Transfer* t) {
  if (!slot.is_connected()) return;
  slot.assign([t, impl = t->impl, client = t->client,
               alive = std::weak_ptr<char>(t->alive)](asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    asio::post(impl->strand, [t, impl, client, alive] {
      if (alive.lock()) impl->finish(t, CURLE_ABORTED_BY_CALLBACK);
    });
  });
}

// Starts a transfer for the awaiting coroutine. The request travels as an
// argument, not a capture: a lambda capture of a coroutine's parameter is
// mistranslated by g++ 12.
struct StartTransfer {
  std::shared_ptr<HttpClient> client;
  HttpClient::Impl* impl;

  template <class H>
  void operator()(H handler, HttpRequest request) const {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->client = client;
    t->impl = impl;
    stop_on_cancellation(asio::get_associated_cancellation_slot(handler), t.get());
    t->handler.impl = std::make_unique<Handler::Of<H>>(std::move(handler));
    asio::post(impl->strand, [impl = impl, t = std::move(t)]() mutable {
      // A request that cannot be written as it was asked for is not sent at all.
      if (!sendable(t->request.headers)) {
        t->outcome.curl_code = CURLE_BAD_FUNCTION_ARGUMENT;
        t->outcome.curl_detail = "invalid header";
        complete(std::move(t->handler), std::move(t->outcome), impl->strand);
        return;
      }
      t->easy = curl_easy_init();
      if (!t->easy) {
        t->outcome.curl_code = CURLE_FAILED_INIT;
        t->outcome.curl_detail = "cannot create a transfer";
        complete(std::move(t->handler), std::move(t->outcome), impl->strand);
        return;
      }
      impl->start(std::move(t));
    });
  }
};

}  // namespace

asio::awaitable<HttpOutcome> HttpClient::perform(HttpRequest request) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(HttpOutcome)>(
      StartTransfer{shared_from_this(), impl_.get()}, asio::use_awaitable, std::move(request));
}

}  // namespace quenlith_client
