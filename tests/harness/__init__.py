"""The harness the black-box suites, the ops suites and the soaks share.

They drive the real binary (env SIDECAR_BIN, default
build/zolv-harrowind-sidecar under the repository root) on a free loopback
port and talk raw bytes to it, so these helpers stay close to the wire: they
start and stop the process, open plain sockets, and split what comes back into
replies without any HTTP library smoothing over the details.

  process   starting and stopping the binary, under Wine too; ServiceCase
  wire      raw requests and replies on sockets; clients that reset
  texts     what the program says: version, usage, log stamp, refusals and
            report bodies
  crowd     many clients at once: traffic of their own, checked reply by
            reply, and hostile crowds beside two pollers

Every wait here is bounded: polls give up after a deadline and socket reads
carry timeouts. Import it with the tests/ directory on sys.path:
`from harness import process, wire`.
"""
