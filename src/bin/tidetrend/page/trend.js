// The trend page: one dygraphs chart per signal, all on one time axis.
// Reads the trend from the JSON element "trend-data" (see page.h); writes
// what it drew into the hidden element "trend-check" for tests.
(function () {
  'use strict';
  var errors = [];
  window.addEventListener('error', function (e) { errors.push(String(e.message)); });

  var data = JSON.parse(document.getElementById('trend-data').textContent);
  var EAGER = 200;  // more signals than this: charts are made as they scroll into view
  var utc = false;
  var charts = [];  // {sig, box, div, legend, rows, marks, g}
  var full = [(data.first || 0) * 1000, (data.last || data.first || 0) * 1000 + 1];
  var view = full.slice();
  var syncing = false;

  function pad(n, w) { var s = String(n); while (s.length < (w || 2)) s = '0' + s; return s; }
  function fmtTime(sec) {
    if (sec === null || sec === undefined) return '\u2013';
    var d = new Date(sec * 1000);
    if (utc) {
      return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()) + ' ' +
             pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds()) + '.' +
             pad(d.getUTCMilliseconds(), 3) + ' UTC';
    }
    var off = -d.getTimezoneOffset();
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
           pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' +
           pad(d.getMilliseconds(), 3) + ' ' + (off < 0 ? '-' : '+') +
           pad(Math.floor(Math.abs(off) / 60)) + pad(Math.abs(off) % 60);
  }
  function fmtSeconds(s) {
    if (s >= 86400) return (s / 86400).toPrecision(3) + ' d';
    if (s >= 3600) return (s / 3600).toPrecision(3) + ' h';
    if (s >= 60) return (s / 60).toPrecision(3) + ' min';
    if (s >= 1) return s.toPrecision(3) + ' s';
    return (s * 1000).toPrecision(3) + ' ms';
  }
  function fmtValue(v) {
    if (v === null || v === undefined) return '\u2013';
    return Number.isInteger(v) ? String(v) : v.toPrecision(6);
  }
  function text(tag, cls, content) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (content !== undefined) e.textContent = content;
    return e;
  }

  // Rows for dygraphs ([Date, [low, mid, high]] or [Date, null] for a gap)
  // and, for every bucket or span, the row that shows it.
  function rowsOf(sig) {
    var rows = [], marks = [];
    function push(t, v) {
      var x = t * 1000;
      var last = rows.length ? rows[rows.length - 1][0].getTime() : -Infinity;
      if (x < last) return -1;  // a clock set back: keep the axis in order
      if (x === last) { rows[rows.length - 1][1] = v; return rows.length - 1; }
      rows.push([new Date(x), v]);
      return rows.length - 1;
    }
    var step = sig.kind === 'value';
    var o = data.origin, w = data.width, i;
    if (sig.reduced) {
      var b = sig.buckets;
      for (i = 0; i < b.length; i++) {
        var c = b[i][0], start = o + c * w, band = [b[i][1], b[i][2], b[i][3]];
        marks.push(push(step ? start : start + w / 2, band));
        var next = i + 1 < b.length ? b[i + 1][0] : null;
        if (next !== c + 1) {
          if (step) push(start + w, band.slice());  // the step holds to the end of its cell
          if (next !== null) push(o + (c + 1.5) * w, null);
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
          if (nt !== null && nt > t1) push((t1 + nt) / 2, null);
        }
      }
    }
    return {rows: rows, marks: marks};
  }

  function rowAtOrBefore(rows, x) {
    var lo = 0, hi = rows.length - 1, found = -1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (rows[mid][0].getTime() <= x) { found = mid; lo = mid + 1; } else { hi = mid - 1; }
    }
    return found;
  }

  function legendFor(c) {
    return function (d) {
      if (d.x === null || d.x === undefined) return '';
      var row = rowAtOrBefore(c.rows, d.x);
      var v = row >= 0 ? c.rows[row][1] : null;
      var when = fmtTime(d.x / 1000);
      if (!v) return when + ' \u00a0 no data';
      if (v[0] === v[2]) return when + ' \u00a0 ' + fmtValue(v[1]);
      return when + ' \u00a0 mean ' + fmtValue(v[1]) + ' \u00a0 min ' + fmtValue(v[0]) + ' \u00a0 max ' + fmtValue(v[2]);
    };
  }

  function each(fn) { for (var i = 0; i < charts.length; i++) if (charts[i].g) fn(charts[i]); }

  function setView(range, from) {
    view = range;
    syncing = true;
    try {
      each(function (c) { if (c !== from) c.g.updateOptions({dateWindow: view}); });
    } finally { syncing = false; }
  }

  function resetAll() { setView(full.slice(), null); }

  var interaction = {};
  for (var k in Dygraph.defaultInteractionModel) interaction[k] = Dygraph.defaultInteractionModel[k];
  interaction.dblclick = function (e) { e.preventDefault(); resetAll(); };

  function draw(c) {
    if (c.g) return;
    var made = rowsOf(c.sig);
    c.rows = made.rows;
    c.marks = made.marks;
    if (!c.rows.length) return;
    c.g = new Dygraph(c.div, c.rows, {
      labels: ['time', c.sig.name],
      customBars: true,
      stepPlot: c.sig.kind === 'value',
      fillAlpha: c.sig.kind === 'value' ? 0.25 : 0.3,
      colors: [c.sig.kind === 'value' ? '#1f6f3f' : '#1f4f9f'],
      strokeWidth: 1.2,
      connectSeparatedPoints: false,
      labelsUTC: utc,
      labelsDiv: c.legend,
      legend: 'always',
      legendFormatter: legendFor(c),
      dateWindow: view,
      interactionModel: interaction,
      axes: {y: {axisLabelWidth: 70}},
      highlightCallback: function (e, x) {
        each(function (o) {
          if (o === c) return;
          var r = rowAtOrBefore(o.rows, x);
          if (r >= 0) o.g.setSelection(r); else o.g.clearSelection();
        });
      },
      unhighlightCallback: function () { each(function (o) { if (o !== c) o.g.clearSelection(); }); },
      drawCallback: function (g, initial) {
        if (initial || syncing) return;
        var r = g.xAxisRange();
        if (r[0] !== view[0] || r[1] !== view[1]) setView([r[0], r[1]], c);
      }
    });
  }

  function summary() {
    var el = document.getElementById('summary');
    el.textContent = '';
    var win = 'Window ' + (data.since !== null ? fmtTime(data.since) : 'from the first record') + ' to ' +
              (data.until !== null ? fmtTime(data.until) : 'the last record') +
              '; data from ' + fmtTime(data.first) + ' to ' + fmtTime(data.last) + '.';
    el.appendChild(text('div', '', win));
    var reduced = 0, cells = 0, recs = 0, most = 0;
    data.signals.forEach(function (s) {
      if (!s.reduced) return;
      reduced++;
      s.buckets.forEach(function (b) { cells++; recs += b[4]; if (b[4] > most) most = b[4]; });
    });
    function count(n, what) { return n + ' ' + what + (n === 1 ? '' : 's'); }
    var line = count(data.signals.length, 'signal') + (data.keys.length ? ' matching ' + data.keys.join(', ') : '') +
               ', ' + count(data.records, 'record') + ' from ' + count(data.files.length, 'file') + '.';
    if (reduced) {
      line += ' ' + count(reduced, 'signal') + ' reduced to buckets of ' + fmtSeconds(data.width) +
              ': each bucket stands for up to ' + most + ' records (' + (recs / cells).toFixed(1) +
              ' on average) and shows their least, greatest and time-weighted mean value.';
    }
    el.appendChild(text('div', '', line));
    if (data.points < data.points_asked) {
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

  function globToRegExp(p) {
    var re = '';
    for (var i = 0; i < p.length; i++) {
      var ch = p[i];
      if (ch === '*') re += '.*';
      else if (ch === '?') re += '.';
      else if (ch === '[') {
        var j = p.indexOf(']', i + 2);
        if (j < 0) { re += '\\['; continue; }
        var cls = p.slice(i + 1, j);
        re += '[' + (cls[0] === '!' ? '^' + cls.slice(1) : cls).replace(/\\/g, '\\\\') + ']';
        i = j;
      } else re += ch.replace(/[.+^${}()|\\\]]/g, '\\$&');
    }
    return new RegExp('^' + re + '$');
  }

  function applyFilter() {
    var p = document.getElementById('filter').value.trim();
    var test;
    if (!p) test = function () { return true; };
    else if (/[*?[]/.test(p)) { var re = globToRegExp(p); test = function (n) { return re.test(n); }; }
    else { var q = p.toLowerCase(); test = function (n) { return n.toLowerCase().indexOf(q) >= 0; }; }
    var shown = 0;
    charts.forEach(function (c) {
      var on = test(c.sig.name);
      c.box.classList.toggle('hidden', !on);
      if (on) shown++;
    });
    document.getElementById('shown').textContent = shown + ' of ' + charts.length + ' signals shown';
  }

  function build() {
    var files = document.getElementById('files');
    data.files.forEach(function (f) { files.appendChild(text('li', '', f)); });
    var main = document.getElementById('charts');
    data.signals.forEach(function (sig) {
      var box = text('section', 'signal');
      var h = text('h2', '', sig.name);
      h.appendChild(text('span', 'meta', (sig.kind === 'value' ? 'value' : 'range') + ', ' + sig.records +
                         ' records' + (sig.reduced ? ', ' + sig.buckets.length + ' buckets' : '')));
      var legend = text('div', 'legend');
      var div = text('div', 'chart');
      box.appendChild(h);
      box.appendChild(legend);
      box.appendChild(div);
      main.appendChild(box);
      charts.push({sig: sig, box: box, div: div, legend: legend, g: null, rows: [], marks: []});
    });
    if (charts.length <= EAGER || !('IntersectionObserver' in window)) {
      charts.forEach(draw);
    } else {
      var io = new IntersectionObserver(function (entries) {
        entries.forEach(function (e) {
          if (!e.isIntersecting) return;
          var c = charts[Number(e.target.dataset.index)];
          draw(c);
          io.unobserve(e.target);
        });
      }, {rootMargin: '600px'});
      charts.forEach(function (c, i) { c.box.dataset.index = i; io.observe(c.box); });
    }
    document.getElementById('filter').addEventListener('input', applyFilter);
    document.getElementById('reset').addEventListener('click', resetAll);
    document.getElementById('utc').addEventListener('change', function (e) {
      utc = e.target.checked;
      each(function (c) { c.g.updateOptions({labelsUTC: utc}); });
      summary();
    });
    summary();
    applyFilter();
  }

  // What was drawn, for tests, one fact a line:
  //   error MESSAGE
  //   grid ORIGIN WIDTH
  //   chart NAME drawn 0|1 rows N reduced 0|1
  //   cell NAME CELL LOW MID HIGH          (a bucket, as the chart holds it)
  //   span NAME T0 T1 LOW MID HIGH         (a span of a signal that is not reduced)
  function check() {
    var out = [];
    errors.forEach(function (e) { out.push('error ' + String(e).replace(/\s+/g, ' ')); });
    out.push('grid ' + data.origin + ' ' + data.width);
    charts.forEach(function (c) {
      var painted = false;
      if (c.g) {
        c.div.querySelectorAll('canvas').forEach(function (cv) {
          if (painted || !cv.width || !cv.height) return;
          var px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
          for (var i = 3; i < px.length; i += 4) if (px[i]) { painted = true; break; }
        });
      }
      out.push('chart ' + c.sig.name + ' drawn ' + (painted ? 1 : 0) + ' rows ' + (c.g ? c.g.numRows() : 0) +
               ' reduced ' + (c.sig.reduced ? 1 : 0));
      if (!c.g) return;
      c.marks.forEach(function (r, k) {
        var v = r < 0 ? null : c.g.getValue(r, 1);
        var band = v ? v.join(' ') : 'none';
        if (c.sig.reduced) {
          out.push('cell ' + c.sig.name + ' ' + c.sig.buckets[k][0] + ' ' + band);
        } else {
          out.push('span ' + c.sig.name + ' ' + c.sig.spans[k][0] + ' ' + c.sig.spans[k][1] + ' ' + band);
        }
      });
    });
    document.getElementById('trend-check').textContent = out.join('\n') + '\n';
  }

  // For a look from the browser's console (and for tests).
  window.tidetrend = {charts: charts, data: data};

  try {
    build();
  } catch (e) {
    errors.push(String(e && e.stack || e));
  }
  check();
})();
