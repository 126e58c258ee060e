// The trend page: dygraphs charts on one shared time axis, one per signal
// or per group of signals. Reads the trend from the JSON element
// "trend-data" (see page.h). With "#check" in its address it writes what it
// drew into the hidden element "trend-check" for tests.
//
// Served (the JSON says "serve":true) the page asks the server for its
// trend instead: /api/signals for the history's signals and extent, and
// /api/trend for each view, with as many points as the charts are wide. It
// follows the newest records (refreshed every second) until the user zooms
// or pans; every view is fetched again for exactly what is visible. The
// address's "#..." keeps the view (last=SECONDS, or from=/to= as ISO times;
// filter=, together=NAME,NAME..., utc=1), so a link opens the same view.
// Each answer is drawn by the same code as the static page, in place.
// The header says how fresh the history is (the newest record's time and
// age; a warning once no record came for QUIET seconds; the server out of
// reach); a link pasted into the same tab, back and forward move the view;
// a view slower than LOADING ms says so, and an older request is given up.
(function () {
  'use strict';
  var errors = [];
  window.addEventListener('error', function (e) { errors.push(String(e.message)); });

  var page = JSON.parse(document.getElementById('trend-data').textContent);
  var served = page.serve === true;
  var data = page;        // the trend drawn now: the page's own, or the server's last answer
  var EAGER = 200;        // more charts than this: charts are made as they scroll into view
  var STRIP = 160;        // chart height with more than five charts on the page (as trend.css)
  var LANE = 64;          // chart height of an OFF/ON signal (as trend.css)
  var MIN_SHARED = 100;   // least chart height when one to five charts share the window
  var LANE_PX = 46;       // height of each OFF/ON lane in a chart of several signals
  var Y2_ROOM = 90 + 2 * 3;  // the second scale's room: its label width and two tick lengths (dygraphs)
  var YEAR = 366 * 86400;
  var COLORS = ['#1f4f9f', '#c0392b', '#1e7b3c', '#8e44ad', '#d68910', '#117a8b', '#6e2c00', '#566573'];
  var G = Dygraph.Granularity;
  var utc = false;
  var charts = [];        // {pens, box, div, legend, g, rows, lane}
  var start = data.since !== null ? data.since : data.first;
  var end = data.until !== null && data.last !== null ? Math.min(data.until, data.last) : data.last;
  if (start === null || start === undefined) start = 0;
  if (end === null || end === undefined || end <= start) end = start + 0.001;
  var full = [start * 1000, end * 1000];
  var view = full.slice();
  var cursor = null;      // ms, while the pointer is over a chart
  var pointer = null;     // the pointer's place in the window, while it is in it
  var rightRoom = 0;      // room every chart keeps on its right for a second scale, when one has it
  var syncing = false;

  // ---- words and numbers

  function pad(n, w) { var s = String(n); while (s.length < (w || 2)) s = '0' + s; return s; }
  var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  function parts(ms) {
    var d = new Date(ms);
    return utc ? {y: d.getUTCFullYear(), mo: d.getUTCMonth(), d: d.getUTCDate(), h: d.getUTCHours(),
                  mi: d.getUTCMinutes(), s: d.getUTCSeconds(), ms: d.getUTCMilliseconds()}
               : {y: d.getFullYear(), mo: d.getMonth(), d: d.getDate(), h: d.getHours(),
                  mi: d.getMinutes(), s: d.getSeconds(), ms: d.getMilliseconds()};
  }
  function dayOf(p) { return p.y + '-' + pad(p.mo + 1) + '-' + pad(p.d); }
  function clock(p, decimals) {
    var t = pad(p.h) + ':' + pad(p.mi);
    if (decimals === undefined) return t;
    t += ':' + pad(p.s);
    if (decimals > 0) t += '.' + pad(p.ms, 3).slice(0, decimals);
    return t;
  }
  function zone() {
    if (utc) return 'UTC';
    var off = -new Date(view[0]).getTimezoneOffset();
    return 'UTC' + (off < 0 ? '-' : '+') + pad(Math.floor(Math.abs(off) / 60)) + ':' + pad(Math.abs(off) % 60);
  }
  // A moment for the header: date and time of day to the millisecond.
  function fmtTime(sec) {
    if (sec === null || sec === undefined) return '\u2013';
    var p = parts(sec * 1000);
    return dayOf(p) + ' ' + clock(p, 3);
  }
  // The second moment of a range: its date only when it differs from the first's.
  function fmtRange(a, b) {
    var pa = parts(a * 1000), pb = parts(b * 1000);
    var to = clock(pb, 3);
    if (dayOf(pa) !== dayOf(pb)) to = dayOf(pb) + ' ' + to;
    return dayOf(pa) + ' ' + clock(pa, 3) + ' to ' + to + ' (' + fmtSeconds(b - a) + ', ' + zone() + ')';
  }
  function fmtSeconds(s) {
    if (s === 0) return '0 s';
    if (s >= 86400) return (s / 86400).toPrecision(3) + ' days';
    if (s >= 3600) return (s / 3600).toPrecision(3) + ' h';
    if (s >= 60) return (s / 60).toPrecision(3) + ' min';
    if (s >= 1) return s.toPrecision(3) + ' s';
    return (s * 1000).toPrecision(3) + ' ms';
  }
  function count(n, what) {
    return String(n).replace(/\B(?=(\d{3})+$)/g, ',') + ' ' + what + (n === 1 ? '' : 's');
  }

  // The time axis: time of day at every zoom, with the date at midnight.
  function xLabel(d, gran) {
    var p = parts(d.getTime());
    var t = clock(p, decimalsOf(gran));
    if (gran >= G.DAILY || (p.h === 0 && p.mi === 0 && p.s === 0 && p.ms === 0)) {
      t = p.d + ' ' + MONTHS[p.mo] + ' ' + t;
    }
    return t;
  }

  // Enough decimals that every tick prints as itself (so no two read the same).
  function decimalsFor(values, step) {
    var most = 0;
    values.forEach(function (v) {
      for (var k = 0; k < 12; k++) {
        var f = Math.pow(10, k);
        if (Math.abs(Math.round(v * f) / f - v) <= Math.abs(step) * 1e-6) break;
      }
      most = Math.max(most, k);
    });
    return most;
  }
  function fmtTick(v, decimals, big) {
    if (big) return v.toExponential(decimals);
    var s = v.toFixed(decimals);
    return s === '-' + (0).toFixed(decimals) ? (0).toFixed(decimals) : s;
  }
  // A value in a readout: six significant digits, and every digit before
  // the decimal point of a large one (so 1797500020.5 is not 1.79750e+9).
  function fmtValue(v) {
    if (v === null || v === undefined || isNaN(v)) return '\u2013';
    if (Number.isInteger(v) && Math.abs(v) < 1e15) return String(v);
    var a = Math.abs(v);
    if (a !== 0 && (a < 1e-4 || a >= 1e15)) return v.toPrecision(6);
    var whole = a >= 1 ? Math.floor(Math.log10(a)) + 1 : 0;
    return String(Number(v.toPrecision(Math.min(17, Math.max(6, whole + 2)))));
  }
  // Epoch seconds as a time of day (with the date when a day or more from the view's end).
  function fmtEpoch(v, decimals) {
    var p = parts(v * 1000);
    var t = clock(p, decimals === undefined ? 0 : Math.min(decimals, 3));
    return Math.abs(v * 1000 - view[1]) < 86400e3 ? t : p.d + ' ' + MONTHS[p.mo] + ' ' + t;
  }
  function decimalsOf(gran) {
    if (gran <= G.FIVE_MILLISECONDLY) return 3;
    if (gran <= G.FIFTY_MILLISECONDLY) return 2;
    if (gran < G.SECONDLY) return 1;
    if (gran < G.MINUTELY) return 0;
    return undefined;
  }
  // Ticks of an epoch-seconds axis at round times of day.
  function epochTicks(a, b, pixels, opts, g) {
    var own = function (name) {
      return name === 'axisLabelFormatter' ? function (d, gran) { return fmtEpoch(d.getTime() / 1000, decimalsOf(gran)); }
                                           : opts(name);
    };
    return Dygraph.dateTicker(a * 1000, b * 1000, pixels, own, g).map(function (t) {
      return {v: t.v / 1000, label: t.label};
    });
  }

  // The round step (1, 2 or 5 times a power of ten) at or above `raw`.
  function niceStep(raw) {
    if (!(raw > 0) || !isFinite(raw)) return 1;
    var mag = Math.pow(10, Math.floor(Math.log10(raw)));
    var m = [1, 2, 5, 10].filter(function (f) { return f * mag >= raw * (1 - 1e-9); })[0];
    return m * mag;
  }

  // Ticks a value axis: at least two labels however small the chart, each
  // printed with the digits it needs (see decimalsFor).
  function yTicker(pen, lane) {
    return function (a, b, pixels, opts, g, vals) {
      if (lane) return [{v: 0, label: 'OFF'}, {v: 1, label: 'ON'}];
      if (pen.epoch) return epochTicks(a, b, pixels, opts, g);
      var values = [], step = 0;
      for (var n = Math.max(2, Math.floor(pixels / 32)); values.length < 2 && n < 64; n *= 2) {
        step = niceStep((b - a) / n);
        values = [];
        for (var k = Math.ceil(a / step); k * step <= b + step * 1e-9 && values.length < 64; k++) values.push(k * step);
      }
      var ticks = values.map(function (v) { return {v: v}; });
      var big = values.some(function (v) { return Math.abs(v) >= 1e15; });
      var tiny = !big && values.every(function (v) { return Math.abs(v) < 1e-4; });
      var decimals = decimalsFor(values, step);
      if (big || tiny) {
        var digits = Math.max(1, Math.ceil(Math.log10(Math.max.apply(null, values.map(Math.abs)) / step)) + 1);
        ticks.forEach(function (t) { t.label = t.v === 0 ? '0' : fmtTick(t.v, Math.min(digits, 16), true); });
      } else {
        ticks.forEach(function (t) { t.label = fmtTick(t.v, decimals, false); });
      }
      return ticks;
    };
  }

  // ---- what a signal is

  function valuesOf(sig) {
    var lo = Infinity, hi = -Infinity, set = {}, only01 = true, i, r;
    var list = sig.reduced ? sig.buckets : sig.spans;
    var off = sig.reduced ? 1 : 2;
    for (i = 0; i < list.length; i++) {
      r = list[i];
      for (var k = off; k < off + 3; k++) {
        if (r[k] === null) continue;
        if (r[k] < lo) lo = r[k];
        if (r[k] > hi) hi = r[k];
        if (r[k] !== 0 && r[k] !== 1) only01 = false;
      }
    }
    return {lo: lo, hi: hi, only01: only01 && list.length > 0};
  }

  function penOf(sig) { return {sig: sig, step: sig.kind === 'value', known: false, rows: null, marks: null}; }

  // What a pen's values say: its range, OFF/ON, epoch seconds. Looked at
  // when its chart is made or, on a page of many charts, first drawn.
  function examine(pen) {
    if (pen.known) return;
    var sig = pen.sig, r = valuesOf(sig);
    var near = data.first !== null && r.lo >= data.first - YEAR && r.hi <= (data.last || data.first) + YEAR;
    pen.lo = r.lo;
    pen.hi = r.hi;
    pen.bool = sig.kind === 'value' && r.only01;
    pen.epoch = !pen.bool && (/^IORSH_Last(Data|Contact)$/.test(sig.name) || near);
    pen.known = true;
  }

  function examineChart(c) {
    if (c.pens[0].known) return;
    c.pens.forEach(examine);
    c.lane = c.pens.length === 1 && c.pens[0].bool;
    c.div.classList.toggle('lane', c.lane);
    if (c.lane) c.div.style.height = '';
    // Several signals with OFF/ON lanes: room for each lane.
    var lanes = c.pens.length > 1 ? c.pens.filter(function (p) { return p.bool; }).length : 0;
    c.extra = lanes * LANE_PX;
    c.lanesOnly = lanes > 0 && lanes === c.pens.length;
    if (c.lanesOnly) c.div.style.height = (lanes * LANE_PX + 30) + 'px';
    else if (c.extra && !shared) c.div.style.height = (STRIP + c.extra) + 'px';
    c.meta.textContent = metaOf(c.pens);
  }

  // Values beyond this magnitude are drawn at it: the chart's own arithmetic
  // (the spread of its axis, its padding) would overflow past it and draw
  // nothing. The chart says so (clipNote).
  var CLIP = 1e300;
  function clipped(v) {
    if (v === null) return v;
    return v.map(function (x) { return x === null ? x : Math.max(-CLIP, Math.min(CLIP, x)); });
  }
  function clipNote(c) {
    if (!c.pens.some(function (p) { return p.clipped; }) || c.box.querySelector('.clip-note')) return;
    c.box.insertBefore(text('div', 'note clip-note', 'Values beyond \u00b11e300 are shown clipped at \u00b11e300.'), c.div);
  }

  // Rows for dygraphs ([ms, [low, mid, high]] or [ms, null] for a gap)
  // and, for every bucket or span, the row that shows it. A value signal's
  // bucket holds the value at its end as its step and its least and
  // greatest value as the band; a range signal's its time-weighted mean.
  // A step stops where its value stops (a millisecond on, for the null).
  function rowsOf(sig) {
    var rows = [], marks = [], outside = false;
    function push(t, v) {
      var x = t * 1000;
      if (v !== null && v.some(function (y) { return y !== null && Math.abs(y) > CLIP; })) {
        outside = true;
        v = clipped(v);
      }
      var last = rows.length ? rows[rows.length - 1][0] : -Infinity;
      if (x < last) return -1;  // a clock set back: keep the axis in order
      if (x === last) { rows[rows.length - 1][1] = v; return rows.length - 1; }
      rows.push([x, v]);
      return rows.length - 1;
    }
    var step = sig.kind === 'value';
    var o = data.origin, w = data.width, i;
    if (sig.reduced) {
      var b = sig.buckets;
      for (i = 0; i < b.length; i++) {
        var c = b[i][0], st = Math.max(o + c * w, start), band = [b[i][1], b[i][2], b[i][3]];
        marks.push(push(step ? st : o + (c + 0.5) * w, band));
        var next = i + 1 < b.length ? b[i + 1][0] : null;
        if (next !== c + 1) {
          if (step) push(o + (c + 1) * w, band.slice());  // the step holds to the end of its cell
          if (next !== null) push(o + (c + 1) * w + (step ? Math.min(w / 2, 0.001) : w / 2), null);
        }
      }
    } else {
      var s = sig.spans;
      for (i = 0; i < s.length; i++) {
        var t0 = s[i][0], t1 = s[i][1], v = [s[i][2], s[i][3], s[i][4]];
        marks.push(push(step ? t0 : (t0 + t1) / 2, v));
        var nt = i + 1 < s.length ? s[i + 1][0] : null;
        if (nt !== t1) {
          if (step && t1 > t0) push(t1, v.slice());
          if (nt !== null && nt > t1) push(t1 + (step ? Math.min((nt - t1) / 2, 0.001) : (nt - t1) / 2), null);
        }
      }
    }
    return {rows: rows, marks: marks, clipped: outside};
  }

  // The last index of a sorted list whose time is at or before x, or -1.
  function atOrBefore(n, timeOf, x) {
    var lo = 0, hi = n - 1, found = -1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (timeOf(mid) <= x) { found = mid; lo = mid + 1; } else { hi = mid - 1; }
    }
    return found;
  }
  function rowAtOrBefore(rows, x) { return atOrBefore(rows.length, function (i) { return rows[i][0]; }, x); }

  // A pen's value at x: its row there, the step before it, or a line
  // between its neighbours; null in a gap or outside its data.
  function valueAt(pen, x) {
    var rows = pen.rows, r = rowAtOrBefore(rows, x);
    if (r < 0 || rows[r][1] === null) return null;
    if (rows[r][0] === x) return rows[r][1];
    var next = r + 1 < rows.length ? rows[r + 1] : null;
    if (!next || next[1] === null) return null;
    if (pen.step) return rows[r][1];
    var f = (x - rows[r][0]) / (next[0] - rows[r][0]), a = rows[r][1], b = next[1];
    return [a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2])];
  }

  // In a chart of several signals each OFF/ON signal keeps a lane of its
  // own: its 0 and 1 are drawn at base and base + unit of the left scale.
  function laneValue(p, v) {
    if (!v || p.lane === undefined) return v;
    return [p.lane.base + v[0] * p.lane.unit, p.lane.base + v[1] * p.lane.unit, p.lane.base + v[2] * p.lane.unit];
  }

  // One table for several pens: every pen's value at every pen's times
  // (times in ms; the axis is made a time axis by its ticker).
  function mergeRows(pens) {
    if (pens.length === 1) return pens[0].rows;
    var times = [];
    pens.forEach(function (p) { p.rows.forEach(function (r) { times.push(r[0]); }); });
    times.sort(function (a, b) { return a - b; });
    var rows = [], last = null;
    times.forEach(function (t) {
      if (t === last) return;
      last = t;
      var row = [t];
      pens.forEach(function (p) { row.push(laneValue(p, valueAt(p, t))); });
      rows.push(row);
    });
    return rows;
  }

  // ---- legends and readouts

  function readout(pen, x) {
    var v = valueAt(pen, x);
    if (!v && pen.rows.length && x >= pen.rows[pen.rows.length - 1][0]) v = pen.rows[pen.rows.length - 1][1];
    if (!v) return 'no data';
    if (pen.bool) return (v[1] ? 'ON' : 'OFF') + (v[0] !== v[2] ? ' (OFF and ON within the point)' : '');
    var f = pen.epoch ? function (u) { return fmtEpoch(u, 3); } : function (u) {
      // A clipped value is only known to lie beyond the clip.
      return pen.clipped && Math.abs(u) >= CLIP ? (u < 0 ? '\u2264 ' : '\u2265 ') + fmtValue(u) : fmtValue(u);
    };
    var out = f(v[1]);
    if (pen.epoch) out += ' (' + fmtSeconds(Math.max(0, x / 1000 - v[1])) + ' old)';
    if (v[0] !== v[2]) out += pen.step ? ' (from ' + f(v[0]) + ' to ' + f(v[2]) + ' within the point)'
                                       : ' mean (min ' + f(v[0]) + ', max ' + f(v[2]) + ')';
    return out;
  }

  function updateLegend(c) {
    var x = cursor !== null ? cursor : view[1];
    c.pens.forEach(function (pen, i) { c.values[i].textContent = readout(pen, x); });
  }

  // The cursor after the view moved or was drawn anew: the time under the
  // pointer when it is over a chart, else none (the legends show the end
  // of the view).
  function placeCursor() {
    cursor = null;
    var under = pointer && document.elementFromPoint(pointer.x, pointer.y);
    if (!under) return;
    each(function (c) {
      if (!c.div.contains(under)) return;  // (the sticky header lies over the charts it hides)
      var r = c.div.getBoundingClientRect(), a = c.g.getArea();
      var x = pointer.x - r.left, y = pointer.y - r.top;
      if (x < a.x || x > a.x + a.w || y < a.y || y > a.y + a.h) return;
      var t = c.g.toDataXCoord(x);
      if (t >= view[0] && t <= view[1]) cursor = t;
    });
  }

  function updateReadouts() {
    document.getElementById('cursor').textContent = cursor !== null
        ? 'Cursor at ' + fmtTime(cursor / 1000) + '; values below are at the cursor.'
        : 'Values below are at the end of the view; point into a chart for the values there.';
    each(updateLegend);
  }

  function updateRange() {
    document.getElementById('range').textContent = 'In view: ' + fmtRange(view[0] / 1000, view[1] / 1000) + '.';
  }

  // ---- charts

  function each(fn) { for (var i = 0; i < charts.length; i++) if (charts[i].g) fn(charts[i]); }

  function setView(range, from) {
    view = range;
    syncing = true;
    try {
      each(function (c) { if (c !== from) c.g.updateOptions({dateWindow: view}); });
    } finally { syncing = false; }
    updateRange();
    var before = cursor;
    placeCursor();
    if (cursor !== before) updateReadouts();
    else if (cursor === null) each(updateLegend);
  }

  function resetAll() {
    if (served) live.home();
    else setView(full.slice(), null);
  }

  var interaction = {};
  for (var k in Dygraph.defaultInteractionModel) interaction[k] = Dygraph.defaultInteractionModel[k];
  interaction.dblclick = function (e) { e.preventDefault(); resetAll(); };

  function span(pen) { return Math.max(Math.abs(pen.hi - pen.lo), 1e-300); }

  // The pens' scales: OFF/ON signals in lanes of the left scale (never a
  // second scale), below the others when there are others; a pen whose
  // range differs tenfold from the first other pen's, or that is epoch
  // seconds when that one is not, on the right-hand scale.
  function scalesOf(c) {
    var bools = c.pens.filter(function (p) { return p.bool; });
    var others = c.pens.filter(function (p) { return !p.bool; });
    var first = others[0];
    c.pens.forEach(function (p) {
      delete p.lane;
      p.axis = !p.bool && p !== first &&
               (span(p) / span(first) > 10 || span(first) / span(p) > 10 || p.epoch !== first.epoch) ? 'y2' : 'y';
    });
    c.lanes = c.pens.length > 1 && bools.length > 0 ? bools : null;
    c.ranges = null;
    if (!c.lanes) return;
    // The left scale's others span [lo, hi]; each lane takes 1.5 units below them.
    var left = others.filter(function (p) { return p.axis === 'y'; });
    var lo = 0, hi = 0, unit = 1;
    if (left.length) {
      lo = Math.min.apply(null, left.map(function (p) { return p.lo; }));
      hi = Math.max.apply(null, left.map(function (p) { return p.hi; }));
      if (!(hi > lo)) { hi = lo + 1; }
      unit = (hi - lo) * 0.4;
    }
    // The first lane on top: right below the others, or at the top of the chart.
    var n = bools.length;
    bools.forEach(function (p, k) {
      p.lane = {base: left.length ? lo - (k + 1) * 1.5 * unit : (n - 1 - k) * 1.5 * unit, unit: unit};
    });
    var bottom = bools[n - 1].lane.base - 0.3 * unit;
    var top = left.length ? hi + (hi - lo) * 0.06 : bools[0].lane.base + 1.3 * unit;
    c.ranges = {y: [bottom, top]};
    var right = others.filter(function (p) { return p.axis === 'y2'; });
    if (right.length) {
      // The same share of the right scale's height for the lanes.
      var lo2 = Math.min.apply(null, right.map(function (p) { return p.lo; }));
      var hi2 = Math.max.apply(null, right.map(function (p) { return p.hi; }));
      if (!(hi2 > lo2)) hi2 = lo2 + 1;
      var f = (hi2 - lo2) / (left.length ? hi - lo : 1);
      c.ranges.y2 = [lo2 - (lo - bottom) * f, hi2 + (top - hi) * f];
    }
  }

  // The ticks of a chart with lanes: each lane's OFF, name and ON, and the
  // other pens' values above them.
  function laneTicker(c, pen) {
    var values = yTicker(pen, false);
    return function (a, b, pixels, opts, g, vals) {
      var ticks = [];
      c.lanes.forEach(function (p) {
        var l = p.lane;
        ticks.push({v: l.base, label: 'OFF'}, {v: l.base + l.unit, label: 'ON'},
                   {v: l.base + 0.5 * l.unit, label: '<b>' + shortName(p.sig.name) + '</b>'});
      });
      if (pen && c.lanes.length < c.pens.length) {
        var lo = c.lanes[0].lane.base + 1.5 * c.lanes[0].lane.unit;
        values(lo, b, pixels * (b - lo) / (b - a), opts, g, vals).forEach(function (t) {
          if (t.v >= lo - 1e-9 * Math.abs(lo)) ticks.push(t);
        });
      }
      return ticks;
    };
  }
  function shortName(name) {
    var s = name.replace(/^(IORSH|MEMSH)_/, '');
    return s.length > 11 ? s.slice(0, 10) + '\u2026' : s;
  }

  function optionsFor(c) {
    scalesOf(c);
    var first = c.pens.filter(function (p) { return !p.bool; })[0] || c.pens[0];
    var series = {}, labels = ['time'];
    c.pens.forEach(function (p) {
      labels.push(p.sig.name);
      series[p.sig.name] = {axis: p.axis, stepPlot: p.step};
    });
    var twoAxes = c.pens.some(function (p) { return p.axis === 'y2'; });
    var second = c.pens.filter(function (p) { return p.axis === 'y2'; })[0];
    var yAxis = {axisLabelWidth: 90, ticker: c.lanes ? laneTicker(c, c.lanes.length < c.pens.length ? first : null)
                                                     : yTicker(first, c.lane), pixelsPerLabel: 24};
    if (c.lane) yAxis.valueRange = [-0.3, 1.3];
    if (c.ranges) yAxis.valueRange = c.ranges.y;
    var axes = {x: {axisLabelWidth: 124, pixelsPerLabel: 136, ticker: Dygraph.dateTicker, axisLabelFormatter: xLabel},
                y: yAxis};
    if (twoAxes) {
      axes.y2 = {axisLabelWidth: 90, ticker: yTicker(second, false), independentTicks: true, drawGrid: false};
      if (c.ranges && c.ranges.y2) axes.y2.valueRange = c.ranges.y2;
    }
    // Each scale's labels in the colour of its pens (the first pen on it).
    var colorOf = function (p) { return COLORS[c.pens.indexOf(p) % COLORS.length]; };
    c.div.style.setProperty('--y1', twoAxes ? colorOf(first) : 'inherit');
    c.div.style.setProperty('--y2', twoAxes ? colorOf(second) : 'inherit');
    c.twoAxes = twoAxes;
    return {
      labels: labels,
      rightGap: 5 + (twoAxes ? 0 : rightRoom),
      series: series,
      customBars: true,
      fillAlpha: 0.25,
      colors: c.pens.map(function (p, i) { return COLORS[i % COLORS.length]; }),
      strokeWidth: 1.4,
      connectSeparatedPoints: false,
      labelsUTC: utc,
      legend: 'never',
      showLabelsOnHighlight: false,
      yRangePad: 6,
      axisLabelFontSize: 12,
      dateWindow: view,
      interactionModel: interaction,
      axes: axes,
      highlightCallback: function (e, x) {
        // The pointer's own time; x is that of the nearest row.
        if (c.g) x = c.g.toDataXCoord(c.g.eventToDomCoords(e)[0]);
        cursor = x;
        each(function (o) {
          if (o === c) return;
          var r = rowAtOrBefore(o.rows, x);
          if (r >= 0) o.g.setSelection(r); else o.g.clearSelection();
        });
        updateReadouts();
      },
      unhighlightCallback: function () {
        cursor = null;
        each(function (o) { if (o !== c) o.g.clearSelection(); });
        updateReadouts();
      },
      drawCallback: function (g, initial) {
        if (initial || syncing) return;
        var r = g.xAxisRange();
        if (r[0] === view[0] && r[1] === view[1]) return;
        setView([r[0], r[1]], c);
        if (served) live.moved();
      }
    };
  }

  function draw(c) {
    if (c.g || c.empty) return;
    examineChart(c);
    makeRows(c);
    if (!c.rows.length) {
      c.empty = true;
      c.div.classList.add('empty');
      c.div.textContent = 'Nothing is known about this signal in this window.';
      return;
    }
    c.g = new Dygraph(c.div, c.rows, optionsFor(c));
    markScales(c);
    updateLegend(c);
    alignScales();
  }

  // Says in each pen's legend entry which scale it is drawn on.
  function markScales(c) {
    c.pens.forEach(function (p, i) {
      c.scales[i].textContent = c.twoAxes ? (p.axis === 'y2' ? '(right scale) ' : '(left scale) ')
                                          : p.lane ? '(own OFF/ON lane) ' : '';
    });
  }

  // Every chart's plot area between the same edges: while one chart has a
  // second scale, the others keep its room free on their right.
  function alignScales() {
    var need = 0;
    each(function (c) { if (c.twoAxes && !c.box.classList.contains('hidden')) need = Y2_ROOM; });
    if (need === rightRoom) return;
    rightRoom = need;
    syncing = true;
    try {
      // Made anew: a chart whose plot area only narrowed keeps old pixels beside it.
      each(function (c) {
        if (c.twoAxes) return;
        c.g.destroy();
        c.g = new Dygraph(c.div, c.rows, optionsFor(c));
        markScales(c);
        updateLegend(c);
      });
    } finally { syncing = false; }
  }

  function makeRows(c) {
    c.pens.forEach(function (p) {
      if (p.rows) return;
      var made = rowsOf(p.sig);
      p.rows = made.rows;
      p.marks = made.marks;
      p.clipped = made.clipped;
    });
    scalesOf(c);
    c.rows = mergeRows(c.pens);
    clipNote(c);
  }

  // What decides a chart's options beyond its rows.
  function shapeOf(c) {
    return c.pens.map(function (p) { return [p.bool, p.epoch, p.axis, p.step].join(); }).join(';') + (c.lane ? 'L' : '') +
           (c.ranges ? 'R' : '');
  }

  // Redraws a chart in place from its pens' new signals (a served page's
  // new answer): the same rows as a first draw, handed to the chart that
  // is there, with its options only when what they depend on changed. A
  // chart not yet drawn is drawn from the new signals when it comes into view.
  function redraw(c) {
    c.pens.forEach(function (p) { p.rows = null; p.marks = null; p.known = false; });
    if (!c.g && !c.empty) return false;
    var before = c.g ? shapeOf(c) : null;
    examineChart(c);
    makeRows(c);
    if (!c.rows.length) {
      if (c.g) { c.g.destroy(); c.g = null; }
      if (!c.empty) {
        c.empty = true;
        c.div.classList.add('empty');
        c.div.textContent = 'Nothing is known about this signal in this window.';
      }
      return before !== null;
    }
    if (!c.g) {
      c.empty = false;
      c.div.classList.remove('empty');
      c.div.textContent = '';
      c.g = new Dygraph(c.div, c.rows, optionsFor(c));
      markScales(c);
      updateLegend(c);
      return true;
    }
    var opts = optionsFor(c), changed = shapeOf(c) !== before;  // sets each pen's axis and lane
    if (!changed) opts = c.ranges ? {axes: opts.axes} : {};
    opts.file = c.rows;
    opts.dateWindow = view;
    c.g.updateOptions(opts);
    markScales(c);
    updateLegend(c);
    return changed;
  }

  function makeChart(pens, title, eager) {
    var box = text('section', 'signal');
    var h = text('h2', '');
    if (pens.length === 1) {
      // A light checkbox: thousands of form controls slow a big page down.
      var pick = text('span', 'pick', '\u2610');
      pick.setAttribute('role', 'checkbox');
      pick.setAttribute('aria-checked', 'false');
      pick.title = 'tick to show with others ("Show together")';
      h.appendChild(pick);
    }
    h.appendChild(text('span', 'name', title));
    var meta = h.appendChild(text('span', 'meta', metaOf(pens)));
    var legend = text('div', 'legend');
    var scales = [];
    var values = pens.map(function (p, i) {
      var item = text('span', 'pen');
      var sw = text('span', 'swatch');
      sw.style.background = COLORS[i % COLORS.length];
      item.appendChild(sw);
      if (pens.length > 1) item.appendChild(text('span', 'pen-name', p.sig.name + ' '));
      scales.push(item.appendChild(text('span', 'scale', '')));
      var v = text('span', 'value');
      item.appendChild(v);
      legend.appendChild(item);
      return v;
    });
    var div = text('div', 'chart');
    box.appendChild(h);
    box.appendChild(legend);
    box.appendChild(div);
    var c = {pens: pens, box: box, div: div, meta: meta, legend: legend, values: values, scales: scales, g: null,
             rows: [], lane: false, pick: pick, extra: 0, lanesOnly: false};
    if (eager) examineChart(c);
    return c;
  }

  function metaOf(pens) {
    return pens.map(function (p) {
      var s = p.sig, m = [];
      m.push(p.bool ? 'OFF/ON' : p.epoch ? 'time (epoch seconds)' : p.step ? 'value' : 'min, mean, max');
      m.push(count(s.records, 'record') + ' in the window');
      if (s.carried !== undefined) m.push('value at the start carried in from ' + fmtTime(s.carried));
      return (pens.length > 1 ? s.name + ': ' : '') + m.join(', ');
    }).join('; ');
  }

  // ---- layout: one to five charts share the window's height

  function shownCharts() { return charts.filter(function (c) { return !c.box.classList.contains('hidden'); }); }

  // Heights of charts that are not lanes: the style sheet's strips, or a share.
  var shared = false;
  function setHeights(h) {
    charts.forEach(function (c) {
      if (c.lane || c.lanesOnly) return;
      c.div.style.height = h ? (h + c.extra) + 'px' : c.extra ? (STRIP + c.extra) + 'px' : '';
    });
    shared = !!h;
  }

  function fitHeights() {
    var shown = shownCharts();
    var tall = shown.filter(function (c) { return !c.lane && !c.lanesOnly; }).length;
    if (shared) setHeights(0);
    if (shown.length <= 5 && tall > 0) {
      var main = document.getElementById('charts');
      var spare = window.innerHeight - (main.getBoundingClientRect().bottom + window.scrollY) - 20;
      setHeights(Math.max(MIN_SHARED, STRIP + Math.floor(spare / tall)));
    }
    each(function (c) {
      if (c.div.offsetHeight !== c.g.size().height) c.g.resize();
    });
  }

  // ---- header

  function summary() {
    var el = document.getElementById('summary');
    el.textContent = '';
    var from = data.since !== null ? data.since : data.first, to = end;
    var what = (data.since !== null ? 'from ' : 'from the first record, ') + fmtTime(from) + ', to ' +
               (data.until !== null && data.until <= to ? fmtTime(data.until) : 'the last record, ' + fmtTime(to));
    el.appendChild(text('div', '', 'History ' + what + ' (' + fmtSeconds(to - from) + ', ' + zone() +
                        '): ' + count(data.signals.length, 'signal') +
                        (data.keys.length ? ' matching ' + data.keys.join(', ') : '') + ', ' +
                        count(data.records, 'record') + ' read from ' + count(data.files.length, 'file') + '.'));
    var reduced = data.signals.filter(function (s) { return s.reduced; }).length;
    if (reduced) {
      el.appendChild(text('div', '', 'Each point summarises ' + fmtSeconds(data.width) + ' for ' +
                          (reduced === data.signals.length ? 'every signal' : count(reduced, 'signal') +
                           ' with many records') + ': the band shows the least and greatest value in it.'));
    }
    if (served && live.extent) el.appendChild(text('div', '', live.extent));
    if (!served && data.points < data.points_asked) {
      el.appendChild(text('div', 'note', 'At most ' + data.points + ' points per signal (not ' +
                          data.points_asked + ') to keep a page of ' + data.signals.length +
                          ' signals quick to open.'));
    }
    if (data.gaps.length) {
      el.appendChild(text('div', 'note', data.gaps.length + ' gap' + (data.gaps.length > 1 ? 's' : '') +
                          ' where the recorder was not running (no line is drawn there): ' +
                          data.gaps.slice(0, 5).map(function (g) { return fmtTime(g[0]) + ' to ' + fmtTime(g[1]); }).join('; ') +
                          (data.gaps.length > 5 ? '; \u2026' : '') + '.'));
    }
    if (!data.signals.length) el.appendChild(text('div', 'note', 'No signal has data in this window.'));
  }

  // ---- names: the same patterns as --key

  // A shell-style pattern over the whole name (*, ?, [...], [!...], \x).
  function globToRegExp(p) {
    var re = '';
    for (var i = 0; i < p.length; i++) {
      var ch = p[i];
      if (ch === '*') re += '[^]*';
      else if (ch === '?') re += '[^]';
      else if (ch === '\\' && i + 1 < p.length) re += p[++i].replace(/[-[\]{}()*+?.,\\^$|#\s]/g, '\\$&');
      else if (ch === '[') {
        var j = p.indexOf(']', p[i + 1] === '!' || p[i + 1] === '^' ? i + 3 : i + 2);
        if (j < 0) { re += '\\['; continue; }
        var cls = p.slice(i + 1, j), neg = cls[0] === '!' || cls[0] === '^';
        if (neg) cls = cls.slice(1);
        re += '[' + (neg ? '^' : '') + cls.replace(/\\/g, '\\\\').replace(/\^/g, '\\^') + ']';
        i = j;
      } else re += ch.replace(/[.+^${}()|\\\]]/g, '\\$&');
    }
    return new RegExp('^' + re + '$');
  }

  function matcher(p) {
    if (!p) return function () { return true; };
    if (/[*?[\\]/.test(p)) { var re = globToRegExp(p); return function (n) { return re.test(n); }; }
    return function (n) { return n.indexOf(p) >= 0; };
  }

  function applyFilter() {
    var test = matcher(document.getElementById('filter').value.trim());
    var shown = 0;
    charts.forEach(function (c) {
      var on = c.pens.some(function (p) { return test(p.sig.name); });
      c.box.classList.toggle('hidden', !on);
      if (on) shown++;
    });
    document.getElementById('shown').textContent = shown + ' of ' + count(charts.length, 'chart') + ' shown';
    fitHeights();
  }

  // ---- building the page

  function text(tag, cls, content) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (content !== undefined) e.textContent = content;
    return e;
  }

  function tick(pick, on) {
    pick.setAttribute('aria-checked', on ? 'true' : 'false');
    pick.textContent = on ? '\u2611' : '\u2610';
  }

  function showTogether() {
    var picked = charts.filter(function (c) { return c.pick && c.pick.getAttribute('aria-checked') === 'true'; });
    if (picked.length < 2) {
      document.getElementById('shown').textContent = 'Tick two or more signals to show them together.';
      return;
    }
    together(picked.map(function (c) { tick(c.pick, false); return c.pens[0].sig; }));
    window.scrollTo(0, 0);
  }

  // A new chart on top with these signals' pens.
  function together(sigs) {
    var pens = sigs.map(penOf);
    var c = makeChart(pens, pens.map(function (p) { return p.sig.name; }).join(' + '), true);
    c.together = true;
    var main = document.getElementById('charts');
    main.insertBefore(c.box, main.firstChild);
    charts.unshift(c);
    applyFilter();
    if (!served || live.answers) draw(c);
    if (served) live.remember();
  }

  function groupCharts(signals) {
    var taken = {}, out = [], eager = signals.length <= EAGER;
    data.groups.forEach(function (pattern) {
      var re = globToRegExp(pattern);
      var sigs = signals.filter(function (s) { return !taken[s.name] && re.test(s.name); });
      if (!sigs.length) return;
      sigs.forEach(function (s) { taken[s.name] = true; });
      out.push(makeChart(sigs.map(penOf), pattern, eager));
    });
    signals.forEach(function (s) { if (!taken[s.name]) out.push(makeChart([penOf(s)], s.name, eager)); });
    return out;
  }

  function listFiles() {
    var files = document.getElementById('files');
    files.textContent = '';
    data.files.forEach(function (f) { files.appendChild(text('li', '', f)); });
  }

  // Draws every chart now, or (a page of many) each as it comes near the view.
  var io = null;
  function drawCharts(list) {
    var main = document.getElementById('charts');
    if (charts.length <= EAGER || !('IntersectionObserver' in window)) {
      list.forEach(draw);
      return;
    }
    main.classList.add('many');  // the browser lays out only the charts near the view
    if (!io) {
      io = new IntersectionObserver(function (entries) {
        entries.forEach(function (e) {
          if (!e.isIntersecting || !e.target.chart) return;
          draw(e.target.chart);
          io.unobserve(e.target);
        });
      }, {rootMargin: '600px'});
    }
    list.forEach(function (c) { if (!c.g && !c.empty) { c.box.chart = c; io.observe(c.box); } });
  }

  // ---- the view as data: the signals shown, one CSV row per point drawn

  // A time as spreadsheets read one, in the zone the page shows.
  function sheetTime(ms) { var p = parts(ms); return dayOf(p) + ' ' + clock(p, 3); }
  function utcOffset(ms) {
    var off = -new Date(ms).getTimezoneOffset();
    return (off < 0 ? '-' : '+') + pad(Math.floor(Math.abs(off) / 60)) + ':' + pad(Math.abs(off) % 60);
  }
  // A text cell; one a spreadsheet would run as a formula starts with "'".
  function csvCell(s) {
    s = String(s);
    if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
    return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }
  function csvNumber(v) { return v === null || v === undefined || !isFinite(v) ? '' : String(v); }

  // Header: the time (and, in local time, its offset from UTC), then per
  // signal its mean (a value signal: the value drawn, which it holds at the
  // end of its point's time), least and greatest value; a cell is empty
  // where the signal has no point at that time.
  function viewCsv() {
    var pens = [];
    shownCharts().forEach(function (c) { c.pens.forEach(function (p) { pens.push(p); }); });
    var zoneName = utc ? 'UTC' : ((Intl.DateTimeFormat().resolvedOptions() || {}).timeZone || 'local time');
    var head = [csvCell('time (' + zoneName + ')')];
    if (!utc) head.push('utc_offset');
    var points = new Map();
    pens.forEach(function (p, j) {
      var name = p.sig.name;
      head.push(csvCell(name + (p.sig.kind === 'value' ? ' value' : ' mean')), csvCell(name + ' min'),
                csvCell(name + ' max'));
      var made = p.rows ? {rows: p.rows, marks: p.marks} : rowsOf(p.sig);
      made.marks.forEach(function (m) {
        var row = m < 0 ? null : made.rows[m];
        if (!row || row[1] === null || row[0] < view[0] || row[0] > view[1]) return;
        var cells = points.get(row[0]);
        if (!cells) {
          cells = [];
          for (var k = 0; k < pens.length * 3; k++) cells.push('');
          points.set(row[0], cells);
        }
        cells[3 * j] = csvNumber(row[1][1]);
        cells[3 * j + 1] = csvNumber(row[1][0]);
        cells[3 * j + 2] = csvNumber(row[1][2]);
      });
    });
    var times = Array.from(points.keys()).sort(function (a, b) { return a - b; });
    var lines = [head.join(',')];
    times.forEach(function (x) {
      lines.push([sheetTime(x)].concat(utc ? [] : [utcOffset(x)], points.get(x)).join(','));
    });
    return lines.join('\r\n') + '\r\n';
  }

  function downloadCsv() {
    var url = URL.createObjectURL(new Blob([viewCsv()], {type: 'text/csv'}));
    var a = document.createElement('a');
    a.href = url;
    a.download = 'trend ' + sheetTime(view[0]).slice(0, 19).replace(/:/g, '-') + '.csv';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
  }

  function build() {
    listFiles();
    var main = document.getElementById('charts');
    charts = groupCharts(data.signals);
    charts.forEach(function (c) { main.appendChild(c.box); });
    summary();
    updateRange();
    applyFilter();
    if (!served) drawCharts(charts);
    updateReadouts();
    document.getElementById('filter').addEventListener('input', applyFilter);
    document.getElementById('reset').addEventListener('click', resetAll);
    document.getElementById('together').addEventListener('click', showTogether);
    document.getElementById('download').addEventListener('click', downloadCsv);
    main.addEventListener('click', function (e) {
      if (e.target.classList.contains('pick')) tick(e.target, e.target.getAttribute('aria-checked') !== 'true');
    });
    window.addEventListener('resize', fitHeights);
    document.addEventListener('mousemove', function (e) { pointer = {x: e.clientX, y: e.clientY}; });
    document.documentElement.addEventListener('mouseleave', function () { pointer = null; });
    document.getElementById('utc').addEventListener('change', function (e) {
      utc = e.target.checked;
      each(function (c) { c.g.updateOptions({labelsUTC: utc}); });
      summary();
      updateRange();
      updateReadouts();
    });
  }

  // ---- served: the server's trend of each view, following the newest records

  var live = (function () {
    var REFRESH = 1000;     // ms from one refresh of a following view to the next
    var RETRY = 2000;       // ms before a failed refresh is tried again
    var SETTLE = 250;       // ms a zoom or pan rests before its view is fetched
    var CATALOGUE = 30000;  // ms between looks at the history's extent while following
    var LOOK = 5000;        // ms between looks at the newest record while not following
    var LOADING = 300;      // ms before a view on its way says so
    // The recorder writes a record at least every 10 s while it runs (a
    // steady range signal ends its range every 10 s); with the page's
    // refresh and a busy machine on top, 15 s without one means it stopped.
    var QUIET = 15;
    var mode = null;        // following: {span: S} or {from: T}; fixed: {from: T, to: U} (seconds)
    var home = null;        // where a double-click and "Reset zoom" go back to
    var lastLive = {span: 600};
    var skew = 0;           // the server's clock minus this one, seconds
    var catalogue = null, catalogueAt = 0;
    var inflight = null;    // {ctl, gen, at}: the one request under way
    var gen = 0;            // counts changes of the view by the user: an older answer is dropped
    var timer = null, settle = null, pressed = false;
    var known = {};         // name -> kind of the signals that have a chart
    var picks = [];         // the signals of each "Show together" chart
    var self = {answers: 0, extent: '', asked: [], aborted: 0, dropped: 0};
    var newest = null;      // the newest record time of the history, as last heard (seconds)
    var oldest = null;      // the first record time of the history
    var unreachable = null; // since when (ms) the server cannot be reached, or null
    var loadingTimer = null;
    var hashShown = null;   // the address's "#..." as this page last wrote or read it

    function $(id) { return document.getElementById(id); }
    function following() { return mode !== null && mode.to === undefined; }
    function now() { return Date.now() / 1000 + skew; }

    function windowOf(m) {
      if (m.to !== undefined) return [m.from, m.to];
      var until = now(), since = m.span !== undefined ? until - m.span : m.from;
      if (!(until > since)) until = since + 1;
      return [Math.max(0, since), until];
    }

    // As many points as a chart is wide, so every pixel gets its own bucket.
    function points() {
      var w = 0;
      each(function (c) { if (!w && !c.box.classList.contains('hidden')) w = c.g.getArea().w; });
      if (!w) w = $('charts').clientWidth - 100;
      return Math.max(1, Math.min(20000, Math.round(w)));
    }

    // The answer's JSON, or an error that says what went wrong (a refused
    // request: the server's own words).
    function getJson(path, signal) {
      return fetch(path, {signal: signal, cache: 'no-store'}).then(function (r) {
        return r.text().then(function (body) {
          if (r.ok) return JSON.parse(body);
          var why = null;
          try { why = JSON.parse(body).error; } catch (e) { why = null; }
          throw new Error(r.status === 400 && why ? 'The server refused the request: ' + why
                                                  : 'The server answered ' + r.status + ' ' + r.statusText +
                                                    (why ? ': ' + why : ''));
        });
      });
    }

    function say(message) {
      $('fetch-error').textContent = message ? message + (following() ? ' (trying again)' : '') : '';
    }

    // A failed request: the server's refusal in its words, or that it cannot be reached.
    function failed(e) {
      if (e instanceof TypeError) {
        if (unreachable === null) unreachable = Date.now();
        say('The server cannot be reached (no answer since ' + clock(parts(unreachable), 0) + ')');
      } else {
        say(e.message);
      }
      freshness();
    }
    function reached() {
      unreachable = null;
    }

    // The live mark and the newest record's time and age, in words.
    function freshness() {
      var mark = $('live'), fresh = $('fresh');
      var age = newest === null ? null : Math.max(0, now() - newest);
      var stale = age !== null && age > QUIET;
      if (unreachable !== null || !following()) {
        mark.textContent = '';
      } else if (stale) {
        mark.textContent = 'no new records for ' + (age < 60 ? Math.floor(age) + ' s' : fmtSeconds(age)) + ' (newest ' +
                           (age < 43200 ? clock(parts(newest * 1000), 3) : fmtTime(newest)) + ')';
      } else {
        mark.textContent = 'live';
      }
      mark.classList.toggle('stale', stale && unreachable === null && following());
      fresh.textContent = newest === null ? 'no record yet'
                        : 'newest record ' + fmtTime(newest) + ' (' + fmtSeconds(Math.round(age * 10) / 10) + ' ago)';
      fresh.classList.toggle('stale', stale);
    }
    function heard(t) {
      if (t === null || t === undefined) return;
      if (newest === null || t > newest) newest = t;
      self.extent = oldest !== null ? 'The history holds records from ' + fmtTime(oldest) + ' to ' + fmtTime(newest) + '.'
                                   : self.extent;
    }

    function stub(s) { return {name: s.name, kind: s.kind, records: 0, reduced: false, spans: []}; }

    // A chart for each signal not seen before (the history may gain signals).
    function addCharts(signals) {
      var fresh = signals.filter(function (s) { return !known[s.name]; });
      if (!fresh.length) return;
      fresh.forEach(function (s) { known[s.name] = s.kind; });
      var made = groupCharts(fresh.map(stub)), main = $('charts');
      made.forEach(function (c) {
        if (!self.answers) c.div.textContent = 'Asking the server\u2026';
        main.appendChild(c.box);
        charts.push(c);
      });
      applyFilter();
    }

    function loadCatalogue() {
      catalogueAt = Date.now();
      return getJson('api/signals').then(function (cat) {
        catalogue = cat;
        reached();
        skew = cat.now - Date.now() / 1000;
        oldest = cat.first;
        self.extent = 'The history holds no record yet.';
        heard(cat.last);
        addCharts(cat.signals);
        freshness();
        return cat;
      });
    }

    // A time as the API takes it: a plain decimal that reads back as the same number.
    function decimal(x) {
      var s = String(x);
      return /e/i.test(s) ? x.toFixed(6) : s;
    }

    function later(ms) {
      clearTimeout(timer);
      timer = setTimeout(request, ms);
    }

    // A request given up: a newer view was asked for.
    function abort() {
      if (!inflight) return;
      inflight.ctl.abort();
      inflight = null;
      self.aborted++;
    }

    // "Loading" once a view that is not drawn yet takes longer than LOADING.
    function loading(on) {
      clearTimeout(loadingTimer);
      loadingTimer = null;
      if (!on) {
        $('loading').textContent = '';
        $('charts').classList.remove('loading');
        return;
      }
      var since = Date.now();
      var tick = function () {
        $('loading').textContent = 'Loading the view\u2026 (' + Math.round((Date.now() - since) / 1000) + ' s)';
        $('charts').classList.add('loading');
        loadingTimer = setTimeout(tick, 1000);
      };
      loadingTimer = setTimeout(tick, LOADING);
    }

    var drawnGen = -1;      // the gen of the view drawn now
    function request() {
      clearTimeout(timer);
      timer = null;
      abort();
      if (following() && Date.now() - catalogueAt > CATALOGUE) loadCatalogue().catch(function () {});
      var win = windowOf(mode), pts = points();
      var my = {ctl: new AbortController(), gen: gen, at: Date.now()};
      inflight = my;
      if (gen !== drawnGen) loading(true);
      self.asked.push([win[0], win[1], pts]);
      if (self.asked.length > 100) self.asked.shift();
      var path = 'api/trend?since=' + decimal(win[0]) + '&until=' + decimal(win[1]) + '&points=' + pts;
      getJson(path, my.ctl.signal).then(function (answer) {
        if (inflight !== my || my.gen !== gen) { self.dropped++; return; }  // a newer view was asked for
        inflight = null;
        reached();
        if (pressed) { later(200); return; }  // not under a drag: after it
        loading(false);
        drawnGen = my.gen;
        heard(answer.newest);
        apply(answer);
        say('');
        if (following()) later(Math.max(0, REFRESH - (Date.now() - my.at)));
      }, function (e) {
        if (inflight !== my) return;
        inflight = null;
        if (my.gen !== gen || e.name === 'AbortError') return;
        loading(false);
        failed(e);
        if (following()) later(RETRY);
      });
    }

    // Draws an answer in place of the one before.
    function apply(answer) {
      data = answer;
      window.tidetrend.data = data;
      start = data.since;
      end = data.until;
      full = [start * 1000, end * 1000];
      if (following()) view = full.slice();
      addCharts(data.signals);
      var by = {};
      data.signals.forEach(function (s) { by[s.name] = s; });
      var changed = false;
      syncing = true;
      try {
        charts.forEach(function (c) {
          c.pens.forEach(function (p) {
            p.sig = by[p.sig.name] || stub(p.sig);
            p.step = p.sig.kind === 'value';
          });
          if (redraw(c)) changed = true;
        });
      } finally { syncing = false; }
      var fresh = charts.filter(function (c) { return !c.g && !c.empty; });
      drawCharts(fresh);
      if (changed || fresh.length) fitHeights();
      alignScales();
      listFiles();
      summary();
      updateRange();
      placeCursor();
      updateReadouts();
      self.answers++;
      show();
      if (checking) check();
    }

    // A time as the picker shows it: YYYY-MM-DD HH:MM:SS in the zone shown.
    function inputTime(ms) {
      var p = parts(ms);
      return dayOf(p) + ' ' + clock(p, 0);
    }
    // A picker's time (YYYY-MM-DD HH:MM[:SS[.fff]], a T for the space too; in
    // the zone shown), in seconds; null when empty or not a real time.
    function pickedTime(value) {
      var m = /^\s*(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d)(?::(\d\d)(\.\d{1,3})?)?\s*$/.exec(value || '');
      if (!m) return null;
      var f = m.slice(1, 7).map(function (x) { return x === undefined ? 0 : Number(x); });
      var ms = m[7] ? Math.round(Number(m[7]) * 1000) : 0;
      var d = utc ? new Date(Date.UTC(f[0], f[1] - 1, f[2], f[3], f[4], f[5], ms))
                  : new Date(f[0], f[1] - 1, f[2], f[3], f[4], f[5], ms);
      var p = parts(d.getTime());
      // 2026-02-30 or 25:00 would roll over into another day: refused.
      if (p.y !== f[0] || p.mo !== f[1] - 1 || p.d !== f[2] || p.h !== f[3] || p.mi !== f[4] || p.s !== f[5]) return null;
      return d.getTime() / 1000;
    }

    // The header: the live mark while following, the button to follow again, the picker.
    function show() {
      var on = following();
      freshness();
      $('follow').disabled = on;
      $('zone').textContent = '(' + zone() + ')';
      var from = $('from'), to = $('to');
      // A field the operator is typing in, or typed in and has not used yet, keeps its text.
      if (document.activeElement !== from && !from.dataset.typed) from.value = inputTime(view[0]);
      if (document.activeElement !== to && !to.dataset.typed) to.value = on ? '' : inputTime(view[1]);
    }

    function hashWord(v) { return encodeURIComponent(v).replace(/%3A/g, ':').replace(/%2C/g, ','); }
    function iso(sec) { return new Date(Math.round(sec * 1000)).toISOString(); }

    // The view in the address, so that a link opens it again.
    function remember(push) {
      var h = [];
      if (mode.span !== undefined) h.push('last=' + mode.span);
      else h.push('from=' + iso(mode.from));
      if (mode.to !== undefined) h.push('to=' + iso(mode.to));
      var f = $('filter').value;
      if (f) h.push('filter=' + hashWord(f));
      picks = charts.filter(function (c) { return c.together; }).map(function (c) {
        return c.pens.map(function (p) { return p.sig.name; });
      }).reverse();
      picks.forEach(function (names) { h.push('together=' + names.map(hashWord).join(',')); });
      if (utc) h.push('utc=1');
      if (checking) h.push('check');
      var hash = '#' + h.join('&');
      if (hash === location.hash) { hashShown = hash; return; }
      // A view chosen on purpose is a step that "back" returns from.
      if (push) history.pushState(null, '', hash);
      else history.replaceState(null, '', hash);
      hashShown = location.hash;
    }

    function readHash() {
      var out = {};
      location.hash.slice(1).split('&').forEach(function (kv) {
        if (!kv) return;
        var i = kv.indexOf('=');
        var k = i < 0 ? kv : kv.slice(0, i);
        var v = '';
        try { v = i < 0 ? '' : decodeURIComponent(kv.slice(i + 1)); } catch (e) { v = ''; }
        (out[k] = out[k] || []).push(v);
      });
      return out;
    }
    function timeOf(v) {
      if (v === undefined) return null;
      if (/^\d+(\.\d*)?$/.test(v)) return Number(v);
      var ms = Date.parse(v);
      return isNaN(ms) ? null : ms / 1000;
    }

    // The view to open on: the address's, else --since/--until, else the last ten minutes.
    function opening(h) {
      var last = h.last ? Number(h.last[0]) : NaN;
      var from = h.from ? timeOf(h.from[0]) : null, to = h.to ? timeOf(h.to[0]) : null;
      if (last > 0) return {span: last};
      if (from !== null && to !== null && to > from) return {from: from, to: to};
      if (from !== null && to === null) return {from: from};
      if (page.since !== null && page.until !== null) return {from: page.since, to: page.until};
      if (page.since !== null) return {from: page.since};
      if (page.until !== null) return {from: page.until - 600, to: page.until};
      return {span: 600};
    }

    // A view chosen on the page (a preset, the picker, "Follow", a reset).
    function go(m, fromHash) {
      gen++;
      delete $('from').dataset.typed;  // the fields show the new view
      delete $('to').dataset.typed;
      clearTimeout(settle);
      mode = m;
      if (following()) lastLive = m;
      var win = windowOf(m);
      setView([win[0] * 1000, win[1] * 1000], null);
      show();
      if (!fromHash) remember(true);
      request();
    }

    // The user zoomed or panned: stop following, fetch the new view once it rests.
    var moving = false;     // a zoom or pan under way: its first step is a step "back" returns from
    self.moved = function () {
      gen++;
      mode = {from: view[0] / 1000, to: view[1] / 1000};
      abort();
      clearTimeout(timer);
      clearTimeout(settle);
      settle = setTimeout(function () { moving = false; request(); }, SETTLE);
      show();
      remember(!moving);
      moving = true;
    };

    // The address changed in this tab (a link pasted, back or forward): its view.
    function hashChanged() {
      if (location.hash === hashShown) return;
      hashShown = location.hash;
      var h = readHash();
      utc = !!h.utc;
      $('utc').checked = utc;
      each(function (c) { c.g.updateOptions({labelsUTC: utc}); });
      $('filter').value = h.filter ? h.filter[0] : '';
      charts.filter(function (c) { return c.together; }).forEach(function (c) {
        if (c.g) c.g.destroy();
        c.box.remove();
        charts.splice(charts.indexOf(c), 1);
      });
      (h.together || []).forEach(function (list) {
        var names = list.split(',').filter(function (n) { return known[n]; });
        if (names.length > 1) together(names.map(function (n) { return stub({name: n, kind: known[n]}); }));
      });
      applyFilter();
      var m = opening(h);
      if (!h.last && !h.from) m = home;
      go(m, true);
      remember();
    }

    self.home = function () { go(home); };
    self.following = following;
    self.remember = function () { if (mode) remember(); };
    self.mode = function () { return JSON.parse(JSON.stringify(mode)); };

    function wire() {
      $('live-controls').hidden = false;
      $('follow').addEventListener('click', function () { go(lastLive); });
      Array.prototype.forEach.call(document.querySelectorAll('#presets button'), function (b) {
        b.addEventListener('click', function () {
          var span = b.getAttribute('data-span');
          if (span !== 'all') { go({span: Number(span)}); return; }
          var asked = ++gen;  // another view chosen meanwhile wins
          abort();
          loading(true);
          loadCatalogue().then(function (cat) {
            if (asked === gen) go(cat.first !== null ? {from: cat.first} : {span: 600});
          }, function (e) { if (asked === gen) { loading(false); failed(e); } });
        });
      });
      ['from', 'to'].forEach(function (id) {
        $(id).addEventListener('input', function () { $(id).dataset.typed = '1'; });
      });
      $('show-range').addEventListener('click', function () {
        var from = pickedTime($('from').value), to = pickedTime($('to').value);
        if (from === null) { say('Give the start of the view as YYYY-MM-DD HH:MM:SS (' + zone() + ').'); return; }
        if ($('to').value.trim() && to === null) { say('Give the end of the view as YYYY-MM-DD HH:MM:SS (' + zone() + '), or nothing to follow.'); return; }
        if (to !== null && to <= from) { say('The end of the view must come after its start.'); return; }
        say('');
        go(to === null ? {from: from} : {from: from, to: to});
      });
      $('filter').addEventListener('input', self.remember);
      $('utc').addEventListener('change', function () { show(); self.remember(); });
      var main = $('charts');
      main.addEventListener('mousedown', function () { pressed = true; });
      window.addEventListener('mouseup', function () { pressed = false; });
      window.addEventListener('hashchange', hashChanged);
      window.addEventListener('popstate', hashChanged);
      // The age of the newest record counts up; away from the newest
      // records the page still looks for new ones now and then.
      var looked = Date.now();
      setInterval(function () {
        freshness();
        if (following() || document.hidden || Date.now() - looked < LOOK) return;
        looked = Date.now();
        loadCatalogue().then(function () { if (!following()) say(''); }, failed);
      }, 1000);
    }

    self.start = function () {
      var h = readHash();
      if (h.utc) { utc = true; $('utc').checked = true; }
      if (h.filter) $('filter').value = h.filter[0];
      mode = home = opening(h);
      if (following()) lastLive = mode;
      var win = windowOf(mode);
      view = [win[0] * 1000, win[1] * 1000];
      data = {since: win[0], until: win[1], first: null, last: null, files: [], keys: page.keys,
              groups: page.groups, serve: true, records: 0, points_asked: 0, points: 0, origin: win[0],
              width: 1, gaps: [], signals: []};
      build();
      wire();
      $('summary').textContent = 'Asking the server for the history\u2026';
      show();
      var first = function () {
        loadCatalogue().then(function () {
          (h.together || []).forEach(function (list) {
            var names = list.split(',').filter(function (n) { return known[n]; });
            if (names.length > 1) together(names.map(function (n) { return stub({name: n, kind: known[n]}); }));
          });
          remember();
          request();
        }, function (e) {
          failed(e);
          setTimeout(first, RETRY);
        });
      };
      first();
    };

    return self;
  })();

  // What was drawn, for tests, one fact a line:
  //   error MESSAGE
  //   grid ORIGIN WIDTH
  //   chart NAME drawn 0|1 rows N reduced 0|1 kind range|value   (each signal of a chart)
  //   cell NAME CELL LOW MID HIGH          (a bucket, as the chart holds it)
  //   span NAME T0 T1 LOW MID HIGH         (a span of a signal that is not reduced)
  //   gap FROM TO
  function check() {
    var out = [];
    if (served) out.push('view ' + data.since + ' ' + data.until + ' live ' + (live.following() ? 1 : 0));
    errors.forEach(function (e) { out.push('error ' + String(e).replace(/\s+/g, ' ')); });
    out.push('grid ' + data.origin + ' ' + data.width);
    data.gaps.forEach(function (g) { out.push('gap ' + g[0] + ' ' + g[1]); });
    charts.forEach(function (c) {
      var painted = false;
      if (c.g) {
        c.div.querySelectorAll('canvas').forEach(function (cv) {
          if (painted || !cv.width || !cv.height) return;
          var px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
          for (var i = 3; i < px.length; i += 4) if (px[i]) { painted = true; break; }
        });
      }
      c.pens.forEach(function (pen, p) {
        var sig = pen.sig;
        out.push('chart ' + sig.name + ' drawn ' + (painted ? 1 : 0) + ' rows ' + (c.g ? c.g.numRows() : 0) +
                 ' reduced ' + (sig.reduced ? 1 : 0) + ' kind ' + sig.kind);
        if (!c.g) return;
        pen.marks.forEach(function (r, k) {
          var row = r < 0 ? -1 : c.pens.length === 1 ? r : rowAtOrBefore(c.rows, pen.rows[r][0]);
          var v = row < 0 ? null : c.g.getValue(row, p + 1);
          var band = v ? v.join(' ') : 'none';
          if (sig.reduced) out.push('cell ' + sig.name + ' ' + sig.buckets[k][0] + ' ' + band);
          else out.push('span ' + sig.name + ' ' + sig.spans[k][0] + ' ' + sig.spans[k][1] + ' ' + band);
        });
      });
    });
    document.getElementById('trend-check').textContent = out.join('\n') + '\n';
    return out.join('\n') + '\n';
  }

  // For a look from the browser's console (and for tests).
  window.tidetrend = {charts: charts, data: data, view: function () { return view.slice(); }};
  if (served) {
    window.tidetrend.live = live;
    window.tidetrend.check = check;
  }
  var checking = /(^|[#&])check\b/.test(location.hash.slice(1));

  try {
    if (served) live.start();
    else build();
    window.tidetrend.charts = charts;
  } catch (e) {
    errors.push(String(e && e.stack || e));
  }
  if (checking && !served) check();
})();
