// The page suites' account set-up. The account commands are the real ones: the test host
// answers the service API from the fake service inside it (one account at a time, set with
// host.serviceAccount), and a stored sign-in comes from a real sign-in through the host before
// the page opens.
import { openPage } from './page_env.mjs';
import { startHost } from './test_host.mjs';

// Opens the page against the host's fake service. config: account (the service's account, see
// account()), signedIn (sign in with it before the page opens), keyringUnusable (the token goes to
// the token file), appData (the host's application-data folder). options: beforePage(host) after
// that sign-in, prepare(page) before navigation.
export async function openWithFake(config = {}, options = {}) {
  const { account: acct, signedIn, keyringUnusable, appData } = config;
  const env = await openPage({
    host: { fakeService: true, keyringUnusable, appData },
    async beforePage(host) {
      if (acct) await host.serviceAccount(acct);
      if (signedIn) {
        const reply = await host.invoke('login', { credentials: { email: acct.email, password: acct.password } });
        if (!reply.ok || reply.ok.success !== true) throw new Error('sign-in before the page failed: ' + JSON.stringify(reply));
        await host.reset();
      }
      if (options.beforePage) await options.beforePage(host);
    },
    prepare: options.prepare,
  });
  // The page asks for the application's version on a timer shortly after it loads. Until that
  // answer is written, a get_app_version call can still come between a test's host.reset() and
  // what it counts in the command log.
  try {
    await env.page.waitForFunction(() => document.getElementById('login_verson').textContent !== '', undefined,
      { timeout: 30000 });
  } catch (error) {
    await env.close();
    throw error;
  }
  return {
    ...env,
    // Command names that reached the native side, in order.
    commands: async () => (await env.host.invocations()).map((c) => c.command),
  };
}

// A service account: the user record the sign-in returns (user id 7 unless given) and the
// balance record (null: every balance request fails).
export function account(email, password, user, balance) {
  return {
    email,
    password,
    token: 'tok-' + email,
    user: Object.assign({ userid: 7, email }, user),
    balance: balance === null ? null : Object.assign({ isoverdue: false, single_client_maximum_concurrent_quantity: 4 }, balance),
  };
}

// Signs in through a host of its own that then stops, as a run of the application before this one:
// the sign-in stays in appData (and in the token file when keyringUnusable).
export async function signInEarlierRun(acct, appData, keyringUnusable) {
  const host = await startHost({ fakeService: true, appData, keyringUnusable });
  try {
    await host.serviceAccount(acct);
    const reply = await host.invoke('login', { credentials: { email: acct.email, password: acct.password } });
    if (!reply.ok || reply.ok.success !== true) throw new Error('sign-in failed: ' + JSON.stringify(reply));
  } finally {
    await host.stop();
  }
}
