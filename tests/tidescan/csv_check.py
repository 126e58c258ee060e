#!/usr/bin/env python3
"""Compares tidescan's CSV with its JSON lines, field by field.

usage: csv_check.py CSV_FILE JSON_LINES_FILE ZONE(utc|local:NAME)
The CSV is read with Python's csv module (RFC 4180); header and footer JSON
lines have no row. Exits 1 with the first difference on standard error.
"""
import csv
import datetime
import json
import sys

RECORD_COLUMNS = ["key", "type", "value", "min", "max", "mean", "reason", "t"]


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def same_number(cell, v, where):
    if v is None:
        if cell != "":
            fail(f"{where}: {cell!r} for null")
    elif isinstance(v, int):
        if cell != str(v):
            fail(f"{where}: {cell!r} is not the integer {v}")
    else:
        if not ("." in cell or "e" in cell) or float(cell) != v:
            fail(f"{where}: {cell!r} is not the float {v!r}")


def same_time(cell, offset, t, where):
    """A time cell as spreadsheets read it: "YYYY-MM-DD HH:MM:SS.fff", no zone."""
    if len(cell) != 23 or cell[10] != " " or cell[19] != ".":
        fail(f"{where}: {cell!r} is not YYYY-MM-DD HH:MM:SS.fff")
    when = datetime.datetime.fromisoformat(cell + offset)
    if round(when.timestamp() * 1000) != round(t * 1000):
        fail(f"{where}: {cell!r}{offset} is not {t}")


def main():
    csv_path, json_path, zone = sys.argv[1:4]
    local = zone.startswith("local:")
    columns = (["time (" + zone[6:] + ")", "utc_offset"] if local else ["time (UTC)"]) + RECORD_COLUMNS
    with open(csv_path, newline="", encoding="utf-8") as f:
        raw = f.read()
    if raw and not raw.endswith("\r\n"):
        fail("rows must end in CR LF")
    rows = list(csv.reader(raw.splitlines(keepends=True), strict=True))
    if not rows or rows[0] != columns:
        fail(f"header row {rows[:1]}, not {columns}")
    with open(json_path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    records = [r for r in records if r["type"] not in ("header", "footer")]
    if len(rows) - 1 != len(records):
        fail(f"{len(rows) - 1} rows for {len(records)} value and range records")
    for n, (row, r) in enumerate(zip(rows[1:], records), start=2):
        where = f"row {n}"
        if len(row) != len(columns):
            fail(f"{where}: {len(row)} cells")
        cell = dict(zip(RECORD_COLUMNS, row[len(columns) - len(RECORD_COLUMNS):]))
        same_time(row[0], row[1] if local else "+00:00", r["t"], where)
        if float(cell["t"]) != r["t"]:
            fail(f"{where}: t {cell['t']!r} is not {r['t']!r}")
        if (cell["key"], cell["type"], cell["reason"]) != (r["k"], r["type"], r["reason"]):
            fail(f"{where}: {row} against {r}")
        if r["type"].startswith("value"):
            same_number(cell["value"], r["v"], where)
            if cell["min"] or cell["max"] or cell["mean"]:
                fail(f"{where}: range cells set on a value row")
        else:
            if cell["value"]:
                fail(f"{where}: value cell set on a range row")
            same_number(cell["min"], r["min"], where)
            same_number(cell["max"], r["max"], where)
            same_number(cell["mean"], r["avg"], where)
    print(f"{len(records)} rows match")


main()
