"""Log records in the recording, and trace ids on log records.

``Handler(recorder=None)`` records each log record it handles as an instant:
a zero-length node in the innermost span open in the current thread or task
(of ``recorder``, by default the default recorder), at the record's time
(``record.created``, a wall-clock float good to about a quarter of a µs, in
the recording's time base; moved forward to the end of the span's last child
when the clocks disagree, and never past now). Its
``extra`` holds ``"orvel.instant": "log"``, ``"level"`` (the level's name),
``"logger"`` (the logger's name), ``"message"`` (the formatted message) and,
for a record with exception info, ``"exception.type"``; its name is the
message's first line, up to 120 characters. Being a node, an instant is kept in
saved, pickled and merged recordings as any node is. Outside any span it goes
where a span opened there would: at the top level of the thread's tree (its
own track), or under the node of the task's or wrapped call's lane; a sink is
handed it as it is handed a top-level span. Nothing is recorded while the
recorder is disabled.

The exports show instants as what each format has for a moment: a Chrome
instant event (``"ph": "i"``, thread scope) on the track of its span, a
Perfetto ``TYPE_INSTANT`` track event, and in OTLP an event of the enclosing
span (a top-level instant, which has none, is a zero-length span there).

``Filter(recorder=None)`` adds ``trace_id`` and ``span_id`` (lower-case hex, as
``orvel.inject()`` hands them on) of the innermost open span to every record it
sees, empty strings outside any span, so that a formatter can write
``%(trace_id)s``. It never rejects a record.
"""

from __future__ import annotations

import logging as _logging

from orvel import _native
from orvel import context as _tc
from orvel.recorder import Recorder
from orvel.recorder import recorder as _default_recorder

__all__ = ["INSTANT", "Filter", "Handler"]

INSTANT = "orvel.instant"
"""The key of an instant's ``extra``; ``"log"`` for a log record."""

_NAME_CHARS = 120


def _checked(recorder: Recorder | None) -> Recorder | None:
    if recorder is not None and not isinstance(recorder, Recorder):
        raise TypeError(
            f"recorder must be an orvel.Recorder or None, not {type(recorder).__name__}"
        )
    return recorder


def _instant_name(message: str) -> str:
    line = message.split("\n", 1)[0]
    return line if len(line) <= _NAME_CHARS else line[: _NAME_CHARS - 1] + "…"


class Handler(_logging.Handler):
    """Records each log record as an instant in the innermost open span."""

    def __init__(
        self, recorder: Recorder | None = None, level: int | str = _logging.NOTSET
    ) -> None:
        super().__init__(level)
        self._recorder = _checked(recorder)

    @property
    def recorder(self) -> Recorder:
        """The recorder the records go to."""
        return self._recorder if self._recorder is not None else _default_recorder()

    def emit(self, record: _logging.LogRecord) -> None:
        try:
            rec = self.recorder
            if not rec.enabled:
                return
            message = record.getMessage()
            extra: dict[str, object] = {
                INSTANT: "log",
                "level": record.levelname,
                "logger": record.name,
                "message": message,
            }
            exc = record.exc_info
            if exc and exc[0] is not None:
                extra["exception.type"] = exc[0].__name__
            # created is wall time in s; the recording's time 0 is epoch_ns.
            at = (record.created * 1e9 - rec.epoch_ns) / 1e3
            _native._instant(rec, _instant_name(message), extra, float(at))
        except RecursionError:  # as logging's own handlers do
            raise
        except Exception:  # noqa: BLE001 - logging reports it, never the program
            self.handleError(record)


class Filter(_logging.Filter):
    """Adds ``trace_id`` and ``span_id`` of the innermost open span to records."""

    def __init__(self, recorder: Recorder | None = None, name: str = "") -> None:
        super().__init__(name)
        self._recorder = _checked(recorder)

    def filter(self, record: _logging.LogRecord) -> bool:
        rec = self._recorder if self._recorder is not None else _default_recorder()
        found = _native._open_span(rec)
        if found is None:
            record.trace_id = ""
            record.span_id = ""
        else:
            node, holder, tree = found
            record.trace_id = _tc.trace_root(holder, tree)
            record.span_id = _tc.span_id(node)
        return True
