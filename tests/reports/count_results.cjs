// Reads JUnit reports with test-results-parser, the parser behind several chat and dashboard
// notifiers, and prints, as JSON, what it counts for each: the run's totals and each case's
// status, as a notifier would show them.
//
//   node count_results.cjs REPORT.xml...
const parser = require('test-results-parser')

const results = process.argv.slice(2).map((file) => {
  const result = parser.parse({ type: 'junit', files: [file] })
  return {
    report: file,
    passed: result.passed,
    failed: result.failed,
    errors: result.errors,
    skipped: result.skipped,
    status: result.status,
    cases: result.suites.flatMap((suite) =>
      suite.cases.map((testCase) => ({ name: testCase.name, status: testCase.status })))
  }
})
process.stdout.write(JSON.stringify(results, null, 1) + '\n')
