"""`orvel view IN [--ui URL] [--port N] [--no-browser]`: the recording in the
Perfetto UI, one command away.

The recording is converted to Perfetto protobuf and served from 127.0.0.1,
that one file only, to the UI's origin alone; the UI is opened on it through
its `#!/?url=` route, which fetches the trace from the page. The command
waits until the UI has fetched all of it, then exits: nothing stays running.
"""

from __future__ import annotations

import argparse
import http.server
import os
import re
import threading
import urllib.parse
from collections.abc import Sequence
from typing import Any

import _orvel

from orvel.cli._common import CliError, read_recording, say

DEFAULT_UI = "https://ui.perfetto.dev"
DEFAULT_TIMEOUT = 300.0  # seconds for the UI to fetch the trace


def add_parser(sub: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    p = sub.add_parser(
        "view",
        help="open a recording in the Perfetto UI",
        description="Converts the recording to Perfetto protobuf, serves it on "
        "127.0.0.1 and opens the Perfetto UI on it; exits once the UI has "
        "fetched the trace. The trace goes from this machine to the browser "
        "only: the UI reads it in the page.",
    )
    p.add_argument("input", metavar="IN", help="saved recording or tree record")
    p.add_argument(
        "--ui",
        default=DEFAULT_UI,
        metavar="URL",
        help=f"the Perfetto UI to open (default {DEFAULT_UI}; a local build, "
        "say http://127.0.0.1:10000)",
    )
    p.add_argument(
        "--port",
        type=_port,
        default=0,
        metavar="N",
        help="the port to serve the trace from (default: any free port)",
    )
    p.add_argument(
        "--no-browser",
        action="store_true",
        help="only print the URL to open, and serve the trace to it",
    )
    p.add_argument(
        "--timeout",
        type=_seconds,
        default=DEFAULT_TIMEOUT,
        metavar="S",
        help=f"give up after S seconds without a fetch (default {DEFAULT_TIMEOUT:g})",
    )


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"the port is a whole number, not {text!r}"
        ) from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("the port is from 0 to 65535")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"the timeout is a number of seconds, not {text!r}"
        ) from None
    if not value > 0:
        raise argparse.ArgumentTypeError("the timeout is more than 0 seconds")
    return value


def ui_origin(ui: str) -> str:
    """The origin (scheme://host[:port]) of the UI's URL, which the trace is
    served to; CliError for a URL that is not http(s)."""
    parts = urllib.parse.urlsplit(ui)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise CliError(f"--ui must be an http or https URL, not {ui!r}")
    return f"{parts.scheme}://{parts.netloc}"


def trace_name(path: str) -> str:
    """The file name the trace is served as (the UI shows it): the input's,
    ending in .perfetto-trace, with only characters a URL keeps as they are."""
    stem = os.path.basename(path)
    for ending in (".orvel", ".record", ".perfetto-trace", ".pftrace"):
        stem = stem.removesuffix(ending)
    stem = re.sub(r"[^A-Za-z0-9._-]", "_", stem).strip(".") or "trace"
    return f"{stem}.perfetto-trace"


class _TraceServer(http.server.HTTPServer):
    """Serves one trace at /<name> to one origin, and marks when it has been
    sent whole."""

    def __init__(self, port: int, name: str, data: bytes, origin: str) -> None:
        self.name, self.data, self.origin = name, data, origin
        self.fetched = threading.Event()
        super().__init__(("127.0.0.1", port), _Handler)


class _Handler(http.server.BaseHTTPRequestHandler):
    server: _TraceServer

    def _cors(self) -> None:
        self.send_header("Access-Control-Allow-Origin", self.server.origin)
        self.send_header("Vary", "Origin")
        # Chromium asks before a public page reads from this machine.
        self.send_header("Access-Control-Allow-Private-Network", "true")

    def do_OPTIONS(self) -> None:
        self.send_response(204)
        self._cors()
        self.send_header("Access-Control-Allow-Methods", "GET")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self) -> None:
        path = urllib.parse.urlsplit(self.path).path
        if path != "/" + self.server.name:
            self.send_error(404)
            return
        data = self.server.data
        self.send_response(200)
        self._cors()
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            return  # the page went away before it had it all: wait on
        self.server.fetched.set()

    def log_message(self, format: str, *args: Any) -> None:
        pass  # one line per request is not for the user


def serve(
    trees: Sequence[_orvel.Tree],
    name: str,
    *,
    ui: str = DEFAULT_UI,
    port: int = 0,
    browser: bool = True,
    timeout: float = DEFAULT_TIMEOUT,
    prefix: str = "orvel view",
) -> None:
    """Serves `trees` as Perfetto protobuf until the UI at `ui` has fetched
    them (or `timeout` seconds pass: CliError), printing the URL that opens
    them and opening it in a browser when `browser`."""
    from orvel import export

    origin = ui_origin(ui)
    try:
        data = export.perfetto(list(trees))
    except ValueError as e:
        raise CliError(f"cannot convert the recording: {e}") from None
    try:
        server = _TraceServer(port, name, data, origin)
    except OSError as e:
        raise CliError(f"cannot serve on 127.0.0.1:{port}: {e.strerror or e}") from None
    thread = threading.Thread(
        target=server.serve_forever, name="orvel-view", daemon=True
    )
    thread.start()
    try:
        served = f"http://127.0.0.1:{server.server_address[1]}/{name}"
        url = f"{ui.rstrip('/')}/#!/?url={served}"
        print(url, flush=True)
        if browser:
            import webbrowser

            if not webbrowser.open(url):
                say(f"{prefix}: no browser to open; open the URL above")
        say(f"{prefix}: serving {name} until the UI has fetched it (Ctrl-C stops)")
        if not server.fetched.wait(timeout):
            raise CliError(f"the UI did not fetch the trace within {timeout:g} s")
        say(f"{prefix}: the UI has the trace")
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def main(args: argparse.Namespace) -> int:
    ui_origin(args.ui)  # a bad URL is refused before the file is read
    trees = read_recording(args.input)
    serve(
        trees,
        trace_name(args.input),
        ui=args.ui,
        port=args.port,
        browser=not args.no_browser,
        timeout=args.timeout,
    )
    return 0
