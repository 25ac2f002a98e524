// pinstate.cgi: every DI and DO state as JSON, for the live view. It only
// reads: whatever the request carries, no DO is set.
#include <cstdio>

#include "cgi_request.h"
#include "dio.h"
#include "request_lock.h"

namespace {

using pinpanel::Method;

constexpr int kPoints = 8;
constexpr int kReadFailed = -1;  // as the DIO page shows a failed read

void print_states(const char* name, const int (&states)[kPoints]) {
  printf("\"%s\":[", name);
  for (int point = 0; point < kPoints; ++point) printf(point ? ",%d" : "%d", states[point]);
  fputs("]", stdout);
}

}  // namespace

int main() {
  const Method method = pinpanel::request_method();
  if (method != Method::get && method != Method::head) {
    pinpanel::refuse_method("GET, HEAD");
    return 0;
  }
  // Polled twice a second: no cache may answer for the device.
  fputs("Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n", stdout);
  if (method == Method::head) return 0;

  int din[kPoints], dout[kPoints];
  bool din_ok[kPoints], dout_ok[kPoints];
  // Shared: many views read at once, but never while a request sets DOs.
  const int lock = pinpanel::take_request_lock(pinpanel::LockMode::shared);
  for (int point = 0; point < kPoints; ++point) {
    din[point] = dout[point] = kReadFailed;
    din_ok[point] = get_din_state(point, &din[point]) == DIO_OK;
    dout_ok[point] = get_dout_state(point, &dout[point]) == DIO_OK;
  }
  pinpanel::release_request_lock(lock);

  fputs("{", stdout);
  print_states("di", din);
  fputs(",", stdout);
  print_states("do", dout);
  // The points whose read failed, by their names on the page.
  fputs(",\"failed\":[", stdout);
  const char* separator = "";
  for (int point = 0; point < 2 * kPoints; ++point) {
    const bool is_din = point < kPoints;
    const int n = point % kPoints;
    if (is_din ? din_ok[n] : dout_ok[n]) continue;
    printf("%s\"%s%d\"", separator, is_din ? "DI" : "DO", n + 1);
    separator = ",";
  }
  fputs("]}\n", stdout);
  return 0;
}
