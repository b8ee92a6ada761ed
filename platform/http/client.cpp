// The GET client, on libcurl: no proxy, no cookies, a body cut at a bound.
#include <curl/curl.h>

#include <mutex>

#include "platform/http/http.h"
#include "pub/format.h"

namespace tavmira::platform::http {

namespace {

// Carries the state of one transfer: Get sets max and hands the address to libcurl, Collect fills
// body and never lets it pass max.
struct Sink {
  std::string body;
  size_t max = 0;
  bool cut = false;
};

size_t Collect(char* p, size_t size, size_t n, void* out) {
  auto* s = static_cast<Sink*>(out);
  size_t len = size * n;
  // With max 65536 and 60000 bytes held, a piece of 16384 adds 5536 and sets cut. A body of
  // exactly max bytes is not cut.
  if (s->body.size() + len > s->max) {
    s->body.append(p, s->max - s->body.size());
    s->cut = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  s->body.append(p, len);
  return len;
}

}  // namespace

Result<Response> Get(const std::string& url, const GetOptions& o) {
  static std::once_flag once;
  // libcurl's global set-up must be complete before a handle is used, so concurrent first calls
  // wait here.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return pub::FailText("curl_easy_init failed");
  Sink sink;
  sink.max = o.MaxBody;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for time-outs, which do not suit a process with many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(o.ConnectTimeout.count()));
  if (o.Timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(o.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(o.IdleTimeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  struct curl_slist* hdrs = nullptr;
  // libcurl keeps only the pointer to this list, so it is freed after the transfer.
  for (const auto& h : o.Headers) hdrs = curl_slist_append(hdrs, h.c_str());
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(c);
  if (hdrs) curl_slist_free_all(hdrs);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Collect's return of 0 surfaces as a write error; with cut set it is the expected end.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut))
    return pub::Fail(pub::Errorf("Get %q: %s", url, curl_easy_strerror(rc)));
  return Response{int(status), std::move(sink.body)};
}

}  // namespace tavmira::platform::http
