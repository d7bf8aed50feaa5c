// kalmod's dashboard: the instrument now, the last ten minutes live, and the history. It only
// reads: every request is a GET to this page's own origin.
'use strict';

(() => {
  const kLiveSpanMs = 10 * 60 * 1000;
  // kalmod gives at most so many records an answer, and where the next one starts; a longer
  // stretch than ten minutes of the fastest heartbeat takes several.
  const kPageRecords = 100000;
  const kMostPages = 100;
  const kStaleMs = 3000;
  const kHistoryPoints = 300;
  const kStatusPollMs = 5000;
  const kReopenMs = 2000;

  const integer = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
  const decimal = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });
  const volts = new Intl.NumberFormat(undefined, {
    minimumFractionDigits: 2, maximumFractionDigits: 2,
  });
  const clock = new Intl.DateTimeFormat(undefined, {
    hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
  const dayAndClock = new Intl.DateTimeFormat(undefined, {
    month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
  const full = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

  const byId = (id) => document.getElementById(id);
  const iso = (ms) => new Date(ms).toISOString();
  const shown = (v, format) => (v === null || v === undefined ? '–' : format.format(v));

  // The live points, oldest first: {id (null when read from /records), time (ms), cps, cpm, gap}.
  const live = [];
  let status = null;
  let source = null;
  let fillOnOpen = true;
  let lastSeen = null;
  let reopenTimer = null;
  let kalmodLost = false;
  let history = { from: 0, to: 0, step: 1, buckets: [], span: 3600 };

  // Stretches [from, to] in ms drawn as a shaded band behind a chart's lines.
  const shading = {
    id: 'kalmodShading',
    beforeDatasetsDraw(chart, args, options) {
      const x = chart.scales.x;
      const area = chart.chartArea;
      const ctx = chart.ctx;
      ctx.save();
      ctx.fillStyle = options.color;
      for (const [from, to] of options.stretches || []) {
        const left = Math.max(area.left, x.getPixelForValue(from));
        const right = Math.min(area.right, x.getPixelForValue(to));
        if (right > left) {
          ctx.fillRect(left, area.top, right - left, area.bottom - area.top);
        }
      }
      ctx.restore();
    },
  };

  // Whole minutes, hours or days between ticks, about six to a chart.
  const kTickSteps = [1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440, 2880, 10080]
    .map((minutes) => minutes * 60000);

  function timeAxis(axis, from, to) {
    axis.min = from;
    axis.max = to;
    const step = kTickSteps.find((s) => (to - from) / s <= 6) || kTickSteps[kTickSteps.length - 1];
    // On the viewer's own whole minutes, hours and midnights.
    const zone = -new Date(from).getTimezoneOffset() * 60000;
    axis.afterBuildTicks = (scale) => {
      scale.ticks = [];
      for (let t = Math.ceil((from + zone) / step) * step - zone; t <= to; t += step) {
        scale.ticks.push({ value: t });
      }
    };
    const format = to - from > 86400000 ? dayAndClock : clock;
    axis.ticks.callback = (v) => format.format(v);
  }

  function makeChart(canvas, datasets, twoAxes) {
    const scales = {
      x: { type: 'linear', ticks: { maxRotation: 0, autoSkipPadding: 16 } },
      y: {
        beginAtZero: true, position: 'left',
        title: { display: true, text: datasets[0].label },
        ticks: { callback: (v) => decimal.format(v) },
      },
    };
    if (twoAxes) {
      scales.y1 = {
        beginAtZero: true, position: 'right', grid: { drawOnChartArea: false },
        title: { display: true, text: datasets[1].label },
        ticks: { callback: (v) => decimal.format(v) },
      };
    }
    return new Chart(canvas, {
      type: 'line',
      data: { datasets },
      plugins: [shading],
      options: {
        animation: false,
        maintainAspectRatio: false,
        parsing: false,
        normalized: true,
        // Gaps are null: a break in the line, never a zero.
        spanGaps: false,
        interaction: { mode: 'nearest', axis: 'x', intersect: false },
        scales,
        plugins: {
          kalmodShading: { stretches: [], color: 'rgba(154, 52, 18, 0.12)' },
          tooltip: {
            callbacks: {
              title: (items) => (items.length ? full.format(items[0].parsed.x) : ''),
              label: (item) => `${item.dataset.label}: ${shown(item.parsed.y, decimal)}`,
            },
          },
        },
      },
    });
  }

  function line(label, color, axis) {
    return {
      label, data: [], yAxisID: axis, borderColor: color, backgroundColor: color,
      borderWidth: 1.5, pointRadius: 1.5, pointHoverRadius: 4,
    };
  }

  const liveChart = makeChart(byId('live-chart'), [
    line('cps per record', '#1d4e89', 'y'),
    line('cpm', '#b45309', 'y1'),
  ], true);
  const historyChart = makeChart(byId('history-chart'), [
    line('cpm', '#b45309', 'y'),
  ], false);

  // Runs of consecutive points that pass `inside`, as [first time, last time + length].
  function stretches(points, inside, time, length) {
    const out = [];
    let start = null;
    let end = null;
    for (const p of points) {
      if (inside(p)) {
        if (start === null) {
          start = time(p);
        }
        end = time(p) + length;
      } else if (start !== null) {
        out.push([start, end]);
        start = null;
      }
    }
    if (start !== null) {
      out.push([start, end]);
    }
    return out;
  }

  let liveDrawPending = false;
  function drawLive() {
    if (liveDrawPending) {
      return;
    }
    liveDrawPending = true;
    requestAnimationFrame(() => {
      liveDrawPending = false;
      const now = Date.now();
      const newest = live.length ? live[live.length - 1].time : now;
      const max = Math.max(now, newest);
      while (live.length && live[0].time < max - kLiveSpanMs) {
        live.shift();
      }
      liveChart.data.datasets[0].data =
        live.map((p) => ({ x: p.time, y: p.cps, id: p.id, gap: p.gap }));
      liveChart.data.datasets[1].data = live.map((p) => ({ x: p.time, y: p.cpm }));
      timeAxis(liveChart.options.scales.x, max - kLiveSpanMs, max);
      liveChart.options.plugins.kalmodShading.stretches =
        stretches(live, (p) => p.gap === 'disconnected', (p) => p.time, 1000);
      liveChart.update('none');
    });
  }

  // Keeps the points in time order, one a time: the stream and /records may both bring one.
  function addRecord(r, id) {
    const time = Date.parse(r.time);
    const point = { id, time, cps: r.cps, cpm: r.cpm, gap: r.gap || null };
    let i = live.length;
    while (i > 0 && live[i - 1].time > time) {
      i -= 1;
    }
    if (i > 0 && live[i - 1].time === time) {
      if (id !== null) {
        live[i - 1].id = id;
      }
    } else {
      live.splice(i, 0, point);
    }
    if (lastSeen === null || time > lastSeen) {
      lastSeen = time;
    }
    drawLive();
    showNow();
  }

  async function getJson(url) {
    const res = await fetch(url, { cache: 'no-store' });
    if (!res.ok) {
      let message = `${res.status}`;
      try {
        message = (await res.json()).error;
      } catch (e) {
        // The status alone then.
      }
      throw new Error(message);
    }
    return res.json();
  }

  // What the stream may not have sent: the last ten minutes on first opening, and after a
  // reopened stream (which replays nothing: a new EventSource sends no Last-Event-ID) what came
  // since the last record shown.
  async function fill() {
    const from = lastSeen === null ? Date.now() - kLiveSpanMs : lastSeen;
    try {
      // An answer gives at most kPageRecords records and says where the next one starts.
      const range = `from=${iso(from)}&to=${iso(Date.now() + 1000)}&limit=${kPageRecords}`;
      let cursor = null;
      for (let page = 0; page < kMostPages; ++page) {
        const body = await getJson(`/api/v1/records?${range}${cursor ? `&cursor=${cursor}` : ''}`);
        for (const r of body.records) {
          addRecord(r, null);
        }
        if (!body.next) {
          break;
        }
        cursor = body.next;
      }
    } catch (e) {
      console.warn(`kalmod: records since ${iso(from)}: ${e.message}`);
    }
  }

  function setLost(lost) {
    const changed = lost !== kalmodLost;
    kalmodLost = lost;
    byId('banner-kalmod').hidden = !lost;
    if (changed) {
      showNow();
    }
  }

  // kalmod names the types it knows; a number is one it does not.
  function saveTypeText(v) {
    if (v === null || v === undefined) {
      return '–';
    }
    if (typeof v === 'number') {
      return `${v} (a type kalmod does not know)`;
    }
    return String(v);
  }

  function openStream() {
    source = new EventSource('/api/v1/stream');
    source.addEventListener('open', () => {
      setLost(false);
      if (fillOnOpen) {
        fillOnOpen = false;
        fill();
      }
      refreshStatus();
    });
    source.addEventListener('record', (e) => {
      addRecord(JSON.parse(e.data), Number(e.lastEventId));
    });
    source.addEventListener('status', () => {
      refreshStatus();
    });
    // The stream's ids were another store's (kalmod's data was wiped, or another kalmod answers):
    // the points shown may be gone from it, so the last ten minutes are read again.
    source.addEventListener('reset', (e) => {
      console.warn(`kalmod: ${JSON.parse(e.data).reason}`);
      live.length = 0;
      lastSeen = null;
      drawLive();
      fill();
      refreshStatus();
    });
    source.addEventListener('error', () => {
      setLost(true);
      // CONNECTING: the browser reconnects itself and resumes with Last-Event-ID. CLOSED (an
      // HTTP error): it has given up, so the page opens a new stream and fills in.
      if (source.readyState === EventSource.CLOSED) {
        reopenLater(kReopenMs);
      }
    });
  }

  function reopenLater(ms) {
    if (source) {
      source.close();
    }
    clearTimeout(reopenTimer);
    reopenTimer = setTimeout(() => {
      fillOnOpen = true;
      openStream();
    }, ms);
  }

  async function refreshStatus() {
    try {
      status = await getJson('/api/v1/status');
      setLost(source === null || source.readyState !== EventSource.OPEN);
    } catch (e) {
      setLost(true);
    }
    showNow();
  }

  function lastCounted() {
    for (let i = live.length - 1; i >= 0; i -= 1) {
      if (live[i].cps !== null) {
        return live[i];
      }
    }
    if (status && status.last_record && status.last_record.cps !== null) {
      return { ...status.last_record, time: Date.parse(status.last_record.time) };
    }
    return null;
  }

  function showNow() {
    const s = status;
    if (s) {
      byId('device').textContent = s.device || '';
      const since = s.since ? full.format(Date.parse(s.since)) : null;
      const connection = byId('connection');
      const said = s.connected
        ? `connected${since ? ` since ${since}` : ''}`
        : `disconnected${since ? ` since ${since}` : ''}`;
      // Without kalmod, what it last said may no longer hold.
      connection.textContent = kalmodLost ? `lost: kalmod does not answer (it said ${said})` : said;
      connection.classList.toggle('bad', kalmodLost || !s.connected);
      // What the instrument said before it went away, or before kalmod did.
      for (const id of ['version', 'serial', 'battery', 'save-type']) {
        byId(id).classList.toggle('stale', kalmodLost || !s.connected);
      }
      byId('version').textContent = s.version
        ? `${s.version}${s.firmware_current === false ? ' (not the current firmware)' : ''}` : '–';
      byId('serial').textContent = s.serial || '–';
      byId('battery').textContent = s.battery_volts === null || s.battery_volts === undefined
        ? '–' : `${volts.format(s.battery_volts)} V`;
      byId('save-type').textContent = saveTypeText(s.save_type);
      const banner = byId('banner-disconnected');
      banner.hidden = s.connected;
      if (!s.connected) {
        banner.textContent = `The instrument is disconnected${since ? ` since ${since}` : ''}` +
          `${s.reason ? `: ${s.reason}` : '.'}`;
      }
    }
    const last = lastCounted();
    byId('cps').textContent = last ? shown(last.cps, integer) : '–';
    byId('cpm').textContent = last ? shown(last.cpm, integer) : '–';
    byId('cpm').title = last && last.cpm === null ? 'cpm needs 60 records in a row' : '';
    showAge(last);
  }

  // The figures are grey, and say why, when they are not the instrument's now: an old record, the
  // instrument disconnected, or kalmod lost.
  function showAge(last) {
    const age = byId('age');
    const lost = kalmodLost ? 'lost kalmod' : (status && !status.connected ? 'disconnected' : null);
    byId('now').classList.toggle('stale', !last || lost !== null ||
      Date.now() - last.time > kStaleMs);
    if (!last) {
      age.textContent = lost ? `No record yet (${lost}).` : 'No record yet.';
      age.classList.add('stale');
      return;
    }
    const ms = Math.max(0, Date.now() - last.time);
    const stale = ms > kStaleMs || lost !== null;
    const why = lost ? ` (stale: ${lost})` : ' (stale)';
    age.textContent = `Last record ${decimal.format(ms / 1000)} s ago` +
      `${stale ? why : ''}, at ${clock.format(last.time)}`;
    age.classList.toggle('stale', stale);
  }

  // Shows local wall time in a datetime-local input.
  function localInput(ms) {
    const d = new Date(ms - new Date(ms).getTimezoneOffset() * 60000);
    return d.toISOString().slice(0, 19);
  }

  async function loadHistory(from, to, span) {
    const step = Math.max(1, Math.ceil((to - from) / 1000 / kHistoryPoints));
    const query = `from=${iso(from)}&to=${iso(to)}&step=${step}`;
    byId('csv').href = `/api/v1/records?${query}&format=csv`;
    byId('csv').download = `kalmod-${iso(from).slice(0, 19)}-${iso(to).slice(0, 19)}.csv`
      .replace(/:/g, '');
    byId('from').value = localInput(from);
    byId('to').value = localInput(to);
    let buckets = [];
    try {
      buckets = (await getJson(`/api/v1/records?${query}`)).records;
      byId('history-note').textContent =
        `${integer.format(buckets.length)} points of ${integer.format(step)} s each, ` +
        `${full.format(from)} to ${full.format(to)}. A break: no record (missed, noise, ` +
        'paused, disconnected, or kalmod not running); shaded: the instrument disconnected.';
    } catch (e) {
      byId('history-note').textContent = `Could not read the history: ${e.message}`;
    }
    history = { from, to, step, buckets, span };
    const points = buckets.map((b) => ({
      x: Date.parse(b.time), y: b.records > 0 ? b.cpm : null, records: b.records, counts: b.counts,
      disconnected: b.disconnected,
    }));
    historyChart.data.datasets[0].data = points;
    timeAxis(historyChart.options.scales.x, from, to);
    historyChart.options.plugins.kalmodShading.stretches = stretches(
      buckets, (b) => b.disconnected > 0, (b) => Date.parse(b.time), step * 1000);
    historyChart.update('none');
  }

  function choosePreset(button) {
    for (const b of document.querySelectorAll('.presets button')) {
      b.classList.toggle('chosen', b === button);
    }
    const span = button ? Number(button.dataset.span) : 0;
    if (span) {
      const to = Date.now();
      loadHistory(to - span * 1000, to, span);
    }
  }

  for (const b of document.querySelectorAll('.presets button')) {
    b.addEventListener('click', () => choosePreset(b));
  }
  byId('range').addEventListener('submit', (e) => {
    e.preventDefault();
    const from = new Date(byId('from').value).getTime();
    const to = new Date(byId('to').value).getTime();
    if (!(to > from)) {
      byId('history-note').textContent = 'The range must end after it starts.';
      return;
    }
    choosePreset(null);
    loadHistory(from, to, 0);
  });

  setInterval(() => {
    showAge(lastCounted());
    drawLive();
  }, 1000);
  setInterval(refreshStatus, kStatusPollMs);
  // A preset follows the clock; a chosen range stays as it was chosen.
  setInterval(() => {
    if (history.span) {
      const to = Date.now();
      loadHistory(to - history.span * 1000, to, history.span);
    }
  }, 60000);

  openStream();
  refreshStatus();
  choosePreset(document.querySelector('.presets button.chosen'));

  // For tests and the curious: the charts' data, not their pixels.
  window.kalmodDashboard = {
    liveData: () => liveChart.data.datasets[0].data.map((d, i) => ({
      id: d.id, time: iso(d.x), cps: d.y, cpm: liveChart.data.datasets[1].data[i].y, gap: d.gap,
    })),
    historyData: () => ({
      from: iso(history.from),
      to: iso(history.to),
      step: history.step,
      csv: byId('csv').href,
      points: historyChart.data.datasets[0].data.map((d) => ({
        time: iso(d.x), cpm: d.y, records: d.records, counts: d.counts, disconnected: d.disconnected,
      })),
      shaded: historyChart.options.plugins.kalmodShading.stretches.map(([f, t]) => [iso(f), iso(t)]),
    }),
    status: () => status,
    streamState: () => (source ? source.readyState : null),
    kalmodLost: () => kalmodLost,
    // Drops the stream as a failed connection would, and opens a new one after `ms`.
    dropStream: (ms) => reopenLater(ms),
    showRange: (from, to) => {
      choosePreset(null);
      return loadHistory(Date.parse(from), Date.parse(to), 0);
    },
  };
})();
