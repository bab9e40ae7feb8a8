// Opens a run's report and a comparison in the system Chromium, headless,
// acts as a reader would (clicks a message's row, tries every filter) and
// prints what the pages showed as one JSON object on standard output; the
// Python side (browser_test.py) holds the checks against the runs'
// summaries.
//
// usage: node report_test.js REPORT.html COMPARE.html OUTDIR
// The browser: $KELTCP_CHROMIUM, default /usr/bin/chromium. Every request
// that is not for a file:// address is refused and recorded.
'use strict';
const path = require('path');
const { chromium } = require('playwright-core');

async function open(context, file, errors) {
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') errors.push(file + ': ' + m.text()); });
  page.on('pageerror', (e) => errors.push(file + ': ' + String(e)));
  await page.goto('file://' + path.resolve(file), { waitUntil: 'load', timeout: 30000 });
  return page;
}

async function main() {
  const [report, compare, outdir] = process.argv.slice(2);
  const args = ['--disable-gpu'];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({
    executablePath: process.env.KELTCP_CHROMIUM || '/usr/bin/chromium', args, headless: true, timeout: 60000,
  });
  const result = { errors: [], external: [] };
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith('file:')) return route.continue();
      result.external.push(url);
      return route.abort();
    });
    const page = await open(context, report, result.errors);
    result.report = await page.evaluate(() => ({
      ids: ['settings', 'verdict', 'messages', 'ladder', 'timeline', 'totals', 'glossary']
        .filter((id) => document.getElementById(id) !== null),
      verdict: document.querySelector('#verdict .word').textContent,
      rows: Array.from(document.querySelectorAll('#messages tbody tr[data-message]')).map((r) => ({
        message: Number(r.getAttribute('data-message')),
        tags: r.getAttribute('data-tags'),
        outcome: r.getAttribute('data-outcome'),
      })),
      ladderArrows: document.querySelectorAll('#ladder svg g.datagram').length,
      glossary: Array.from(document.querySelectorAll('#glossary dt')).map((d) => d.textContent),
    }));
    // The row of the first message that was resent, or else the first.
    const target = await page.evaluate(() => {
      const r = document.querySelector('#messages tbody tr[data-tags~="resent"]')
        || document.querySelector('#messages tbody tr[data-message]');
      return r ? r.getAttribute('data-message') : null;
    });
    result.target = target === null ? null : Number(target);
    if (target !== null) {
      // Scrolled away first, so that bringing the arrows into view shows.
      await page.evaluate(() => { document.getElementById('ladder-scroll').scrollTop = 1e6; });
      await page.click(`#messages tbody tr[data-message="${target}"]`);
      result.click = await page.evaluate((n) => {
        const hl = Array.from(document.querySelectorAll('#ladder .hl'));
        const box = document.getElementById('ladder-scroll').getBoundingClientRect();
        const arrows = hl.filter((e) => e.matches('g.datagram'));
        const visible = (e) => {
          const r = e.getBoundingClientRect();
          return r.bottom > box.top && r.top < box.bottom && r.bottom > 0 && r.top < window.innerHeight;
        };
        return {
          highlightedMessages: Array.from(new Set(hl.map((e) => e.getAttribute('data-message')))).map(Number),
          arrows: arrows.length,
          arrowsOfMessage: document.querySelectorAll(`#ladder g.datagram[data-message="${n}"]`).length,
          arrowsInView: arrows.filter(visible).length,
          firstArrowInView: arrows.length > 0 && visible(arrows[0]),
          // Whether the message, from its first arrow's top to its last
          // arrow's bottom, is no taller than the box that shows it.
          fitsInBox: arrows.length > 0 && Math.max(...arrows.map((e) => e.getBoundingClientRect().bottom))
            - Math.min(...arrows.map((e) => e.getBoundingClientRect().top)) <= Math.min(box.bottom, window.innerHeight) - Math.max(box.top, 0) - 40,
          strokes: Array.from(new Set(arrows.map((g) => getComputedStyle(g.querySelector('line')).stroke))),
          otherStrokes: Array.from(new Set(Array.from(
            document.querySelectorAll(`#ladder g.datagram:not([data-message="${n}"]) line`))
            .map((l) => getComputedStyle(l).stroke))),
          selected: Array.from(document.querySelectorAll('#messages tbody tr.selected'))
            .map((r) => Number(r.getAttribute('data-message'))),
          shown: !document.getElementById('chosen').hidden,
          title: document.getElementById('chosen-title').textContent,
          client: document.getElementById('chosen-client').textContent,
          server: document.getElementById('chosen-server').textContent,
        };
      }, target);
      await page.screenshot({ path: path.join(outdir, 'report-clicked.png') });
    }
    result.filters = {};
    const values = await page.$$eval('#filter option', (os) => os.map((o) => o.value));
    for (const v of values) {
      await page.selectOption('#filter', v);
      result.filters[v] = await page.$$eval('#messages tbody tr[data-message]',
        (rs) => rs.filter((r) => !r.hidden && r.offsetParent !== null).map((r) => Number(r.getAttribute('data-message'))));
    }
    // Printed: the traces and the choosing left out, the ladder whole, every
    // row whatever the filter.
    const last = values[values.length - 1];
    await page.selectOption('#filter', last);
    await page.emulateMedia({ media: 'print' });
    result.print = await page.evaluate(() => ({
      traces: getComputedStyle(document.getElementById('traces')).display,
      chosen: getComputedStyle(document.getElementById('chosen')).display,
      ladderBox: getComputedStyle(document.getElementById('ladder-scroll')).maxHeight,
      rowsShown: Array.from(document.querySelectorAll('#messages tbody tr[data-message]'))
        .filter((r) => getComputedStyle(r).display !== 'none').length,
    }));
    await page.emulateMedia({ media: 'screen' });
    await page.selectOption('#filter', 'all');
    // At a phone's width the page itself does not scroll sideways (the
    // ladder scrolls in its box).
    await page.setViewportSize({ width: 390, height: 844 });
    result.phone = await page.evaluate(() => ({
      width: document.documentElement.scrollWidth,
      ladderBox: document.getElementById('ladder-scroll').getBoundingClientRect().width,
    }));
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(outdir, 'report.png') });

    // Without JavaScript: the same page, less its controls.
    const still = await browser.newContext({ javaScriptEnabled: false });
    await still.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith('file:')) return route.continue();
      result.external.push(url);
      return route.abort();
    });
    const plain = await open(still, report, result.errors);
    result.noScript = await plain.evaluate(() => {
      const shown = (e) => e !== null && e.offsetParent !== null && e.getBoundingClientRect().height > 0;
      return {
        rows: Array.from(document.querySelectorAll('#messages tbody tr[data-message]')).filter(shown).length,
        ladder: shown(document.querySelector('#ladder svg')),
        glossary: shown(document.getElementById('glossary')),
        verdict: document.querySelector('#verdict .word').textContent,
        controls: Array.from(document.querySelectorAll('.js-only')).filter(shown).length,
      };
    });
    await still.close();

    const cmp = await open(context, compare, result.errors);
    result.compare = await cmp.evaluate(() => ({
      ids: ['settings', 'totals', 'differences', 'ladders', 'ladder-a', 'ladder-b']
        .filter((id) => document.getElementById(id) !== null),
      differences: Array.from(document.querySelectorAll('#differences li')).map((l) => l.textContent),
      ladders: document.querySelectorAll('#ladders svg').length,
    }));
    await cmp.screenshot({ path: path.join(outdir, 'compare.png') });
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
