"""What the program says: its version and usage, its log stamp, its
refusals and its report bodies, byte for byte."""

import datetime
import email.utils
import re
import time

VERSION = "0.3.0D-unified-node-shell-role-orchestrator"

FALLBACK_MODE = "FALLBACK_COORDINATOR"
NATIVE_MODE = "NATIVE_WEBRTC_QUIC"

USAGE = (
    b"Usage of zolv-harrowind-sidecar:\n"
    b"  -listen string\n"
    b"    \tloopback health/control address (default \"127.0.0.1:8794\")\n"
    b"  -mode string\n"
    b"    \tfallback or native (default \"fallback\")\n"
    b"  -quic-port int\n"
    b"    \treserved native QUIC port (default 45678)\n"
)

# The log prefix every stderr line carries: local date and time.
STAMP_RE = rb"(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) "

HTTP_DATE_RE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
    r"\d\d:\d\d:\d\d GMT$"
)


def raw_refusal(status_and_reason, body):
    """The server's own refusal bytes, sent before it closes."""
    return (
        b"HTTP/1.1 " + status_and_reason
        + b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        + body
    )


PLAIN_400 = raw_refusal(b"400 Bad Request", b"400 Bad Request")


def parse_http_date(value):
    return email.utils.parsedate_to_datetime(value)


def check_route_headers(testcase, reply, max_skew=30):
    """What every reply a route produces carries: a current IMF-fixdate
    Date, a Content-Length, and no Server header."""
    testcase.assertIn("Date", reply.headers, reply)
    date = reply.headers["Date"]
    testcase.assertRegex(date, HTTP_DATE_RE)
    skew = abs(parse_http_date(date).timestamp() - time.time())
    testcase.assertLess(skew, max_skew, date)
    testcase.assertNotIn("Server", reply.headers)
    testcase.assertIn("Content-Length", reply.headers, reply)


# ----------------------------------------------------------- report bodies

STARTED_AT_RE = re.compile(r'"started_at":"([^"]*)"')
STARTED_AT_FORMAT_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z$")

FALLBACK_NOTE = (
    "Harrowind Sidecar coordinator is installed; Waystride uses certificate-pinned "
    "HTTPS_TLS_RANGE until an audited native WebRTC/QUIC backend is enabled."
)
NATIVE_NOTE = "Audited native WebRTC/QUIC backend is enabled."
FALLBACK_TRANSPORTS = '["HTTPS_TLS_RANGE"]'
NATIVE_TRANSPORTS = '["WEBRTC_QUIC","DIRECT_QUIC","WEBRTC_DATACHANNEL","HTTPS_TLS_RANGE"]'

IDENTITY_BODY = (
    '{"ok":true,"service":"ZOLV Harrowind Varesk Sidecar","version":"%s"}\n' % VERSION
).encode()


def health_body(native, quic_port=45678, started_at="<T>"):
    """The exact health report for a profile, with `started_at` in place."""
    return (
        "{"
        f'"fallback_only":{"false" if native else "true"},'
        f'"mode":"{NATIVE_MODE if native else FALLBACK_MODE}",'
        '"nat_type":"UNKNOWN",'
        f'"native_ready":{"true" if native else "false"},'
        f'"note":"{NATIVE_NOTE if native else FALLBACK_NOTE}",'
        '"ok":true,'
        f'"quic_port":{quic_port},'
        '"selected_candidate":"",'
        f'"started_at":"{started_at}",'
        f'"transports":{NATIVE_TRANSPORTS if native else FALLBACK_TRANSPORTS},'
        f'"version":"{VERSION}"'
        "}\n"
    ).encode()


def started_at_of(body):
    """The started_at text of a health body (None when absent)."""
    match = STARTED_AT_RE.search(body.decode("utf-8", "replace"))
    return match.group(1) if match else None


def parse_started_at(text):
    """started_at as an aware UTC datetime (fraction cut to microseconds)."""
    main, _, rest = text.rstrip("Z").partition(".")
    stamp = datetime.datetime.strptime(main, "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc)
    if rest:
        stamp += datetime.timedelta(microseconds=int((rest + "000000")[:6]))
    return stamp
