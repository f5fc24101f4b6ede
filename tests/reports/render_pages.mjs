// Opens xunit-viewer's pages in headless Chromium and prints, as JSON, what a reader sees on
// each: every suite and case card that is shown, with its status and the texts it displays.
// A screenshot of each page lands beside it (PAGE.png).
//
//   node render_pages.mjs CHROMIUM PAGE.html...
import { chromium } from 'playwright-core'

const [executablePath, ...pages] = process.argv.slice(2)

// What the rendered page shows, read from its DOM.
function readPage() {
  const shown = (element) => element.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })
  const title = (card) => {
    const span = card.querySelector(':scope > .card-header .card-header-title > span:not(.icon)')
    return span ? span.textContent : ''
  }
  const statusOf = (card) => {
    const status = [...card.classList].find((name) =>
      ['is-passed', 'is-failure', 'is-error', 'is-skipped', 'is-unknown'].includes(name))
    return status ? status.slice(3) : ''
  }
  return {
    header: document.querySelector('.hero')?.innerText ?? '',
    suites: [...document.querySelectorAll('.card.suite')].map((suite) => ({
      name: title(suite),
      shown: shown(suite),
      cases: [...suite.querySelectorAll('.test.card')].map((card) => ({
        name: title(card),
        shown: shown(card),
        status: statusOf(card),
        texts: [...card.querySelectorAll('.raw-content pre')].map((pre) => pre.textContent)
      }))
    }))
  }
}

const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] })
try {
  const results = []
  for (const path of pages) {
    // Tall enough that the viewer renders every card (it renders only what is in view).
    const page = await browser.newPage({ viewport: { width: 1280, height: 20000 } })
    const errors = []
    page.on('pageerror', (error) => errors.push(error.message))
    // The page is self-contained; it asks the network for nothing it needs.
    await page.route((url) => url.protocol !== 'file:', (route) => route.abort())
    await page.goto('file://' + path, { waitUntil: 'load' })
    await page.waitForSelector('main', { state: 'attached' })
    // The viewer renders in steps: read the page once its text has held still a while.
    let previous = ''
    for (let still = 0, tries = 0; still < 3 && tries < 150; ++tries) {
      await page.waitForTimeout(200)
      const text = await page.evaluate(() => document.body.innerText)
      still = text === previous ? still + 1 : 0
      previous = text
    }
    const seen = await page.evaluate(readPage)
    const height = await page.evaluate(() =>
      Math.ceil(document.querySelector('#root')?.getBoundingClientRect().bottom || 800))
    await page.screenshot({
      path: path.replace(/\.html$/, '') + '.png',
      clip: { x: 0, y: 0, width: 1280, height: Math.min(height, 20000) }
    })
    results.push({ page: path, errors, ...seen })
    await page.close()
  }
  process.stdout.write(JSON.stringify(results, null, 1) + '\n')
} finally {
  await browser.close()
}
