// Shared fixture of the page suites: the page from the page test host (whose window.__SHELL__
// reaches the real native dispatcher) in Chromium, with what it logs, requests and violates.
import { startHost, openPage as openHostPage, policyViolations, waitForLine, binaryDir } from './test_host.mjs';

export { waitForLine };
export const buildDir = binaryDir;

// Runs patch(shell) on the page's shell object as soon as it is installed, before any page script.
function patchShellOnInstall(patch) {
  let shell;
  const apply = new Function('shell', `(${patch})(shell)`);
  Object.defineProperty(window, '__SHELL__', {
    configurable: true,
    get: () => shell,
    set: (value) => { shell = value; apply(shell); },
  });
}

function recordViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
}

// options: viewport, deviceScaleFactor, prepare(page) before navigation, shellPatch (a function
// run on the shell object once it is installed), waitForModules (default true), host (the
// startHost options), beforePage(host) once the host runs and before the page opens.
export async function openPage(options = {}) {
  const host = await startHost(options.host);
  let env;
  try {
    if (options.beforePage) await options.beforePage(host);
    env = await openHostPage(host, {
      viewport: options.viewport,
      deviceScaleFactor: options.deviceScaleFactor,
      path: '/index.html',
      prepare: async (page) => {
        await page.addInitScript(recordViolations);
        if (options.shellPatch) await page.addInitScript(patchShellOnInstall, options.shellPatch.toString());
        if (options.prepare) await options.prepare(page);
      },
    });
    if (options.waitForModules !== false) await waitForLine(env.consoleLines, '[DEBUG] All scripts loaded!');
  } catch (error) {
    if (env) await env.close();
    await host.stop();
    throw error;
  }
  return {
    host,
    page: env.page,
    consoleLines: env.consoleLines,
    pageErrors: env.pageErrors,
    // The page's own requests, without the host's bridge and controls.
    get requests() { return env.requests.filter((p) => !p.startsWith('/__host/')); },
    policyViolations: async () => [...await env.page.evaluate(() => window.__violations.slice()),
      ...policyViolations(env.consoleLines)],
    openedUrls: () => host.openedUrls(),
    emit: (name, payload) => host.emit(name, payload),
    async close() {
      await env.close();
      await host.stop();
    },
  };
}
