#!/usr/bin/env python3
"""Compares tidescan's CSV with its JSON lines, field by field.

usage: csv_check.py CSV_FILE JSON_LINES_FILE UTC_OFFSET_CHECK(utc|local)
The CSV is read with Python's csv module (RFC 4180); header and footer JSON
lines have no row. Exits 1 with the first difference on standard error.
"""
import csv
import datetime
import json
import sys

COLUMNS = ["time", "key", "type", "value", "min", "max", "mean", "reason"]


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


def same_time(cell, t, zone, where):
    when = datetime.datetime.fromisoformat(cell.replace("Z", "+00:00"))
    if zone == "utc" and not cell.endswith("Z"):
        fail(f"{where}: {cell!r} is not UTC with a Z")
    if zone == "local" and cell.endswith("Z"):
        fail(f"{where}: {cell!r} has no local offset")
    if len(cell.split(".")[1][:3]) != 3:
        fail(f"{where}: {cell!r} has no milliseconds")
    if round(when.timestamp() * 1000) != round(t * 1000):
        fail(f"{where}: {cell!r} is not {t}")


def main():
    csv_path, json_path, zone = sys.argv[1:4]
    with open(csv_path, newline="", encoding="utf-8") as f:
        raw = f.read()
    if raw and not raw.endswith("\r\n"):
        fail("rows must end in CR LF")
    rows = list(csv.reader(raw.splitlines(keepends=True), strict=True))
    if not rows or rows[0] != COLUMNS:
        fail(f"header row {rows[:1]}")
    with open(json_path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    records = [r for r in records if r["type"] not in ("header", "footer")]
    if len(rows) - 1 != len(records):
        fail(f"{len(rows) - 1} rows for {len(records)} value and range records")
    for n, (row, r) in enumerate(zip(rows[1:], records), start=2):
        where = f"row {n}"
        if len(row) != len(COLUMNS):
            fail(f"{where}: {len(row)} cells")
        cell = dict(zip(COLUMNS, row))
        same_time(cell["time"], r["t"], zone, where)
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
