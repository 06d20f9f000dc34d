// The page suites' account and catalogue set-up. The account commands are the real ones: the
// test host answers the service API from the fake service inside it (one account at a time,
// set with host.serviceAccount), and a stored sign-in comes from a real sign-in through the
// host before the page opens. The catalogue commands can be answered in the page from
// window.__fake.files instead (config.files); window.__fake.calls records [command, args] of
// those calls, every other command reaches the native side.
import { openPage } from './page_env.mjs';
import { startHost } from './test_host.mjs';

// Runs in the page before any of its scripts. config: {files: [{filepath, isdone, isselected}],
// countFails}.
function installFake(config) {
  const fake = Object.assign({ files: null, calls: [] }, config);
  window.__fake = fake;

  const byFilter = (isdone) => fake.files.filter((f) => isdone === 0 || isdone === 1 ? f.isdone === isdone : true);
  const catalogue = {
    async select_single_update({ filepath, isselected }) {
      for (const f of fake.files) if (f.filepath === filepath) f.isselected = isselected;
      return { success: true };
    },
    async select_all_update({ isselected, isdone }) {
      for (const f of byFilter(isdone)) f.isselected = isselected;
      return { success: true };
    },
    async get_selected_files_number() {
      if (fake.countFails) throw 'The catalogue is busy';
      return fake.files.filter((f) => f.isselected === 1).length;
    },
    async get_selected_file_paths() {
      return fake.files.filter((f) => f.isselected === 1).map((f) => f.filepath);
    },
    async load_from_sqlite({ page, isdone, pagesize }) {
      const start = (Math.max(page, 1) - 1) * pagesize;
      return byFilter(isdone).slice(start, start + pagesize).map((f) => Object.assign({}, f));
    },
    async get_count_by_page({ isdone, pagesize }) {
      return [{ pagenumber: Math.ceil(byFilter(isdone).length / pagesize) }];
    },
  };

  function wrap(shell) {
    const invoke = shell.core.invoke;
    shell.core.invoke = async (command, args) => {
      const handler = fake.files && catalogue[command];
      if (!handler) return invoke(command, args);
      fake.calls.push([command, JSON.parse(JSON.stringify(args || {}))]);
      return handler(args || {});
    };
  }
  let shell = window.__SHELL__;
  if (shell) {
    wrap(shell);
  } else {
    Object.defineProperty(window, '__SHELL__', {
      configurable: true,
      get: () => shell,
      set: (value) => { shell = value; wrap(shell); },
    });
  }
}

// A stand-in for the file table's drawing: rows with the attributes and cells the selection
// reads, and the pager after them. Records every drawing in window.__draws.
function installDrawer() {
  window.__draws = [];
  window.loadfromsqlite = async (page = 1, isdone = 2, pagesize = 10) => {
    window.__draws.push([page, isdone, pagesize]);
    const rows = await window.electronAPI.loadfromsqlite(page, isdone, pagesize);
    const count = await window.electronAPI.getCountbypage(isdone, pagesize);
    const table = document.getElementById('iptcList');
    table.textContent = '';
    const body = document.createElement('tbody');
    for (const row of rows) {
      const tr = document.createElement('tr');
      tr.className = 'iptcitem';
      tr.setAttribute('data-filepath', row.filepath);
      tr.setAttribute('data-selected', row.isselected === 1 ? 'true' : 'false');
      const box = document.createElement('td');
      box.id = 'tdcheckbox';
      box.innerHTML = row.isselected === 1
        ? '<div class="tdcheckboxdiv" style="background-color: #028BBF;">' + window.checkedsvg() + '</div>'
        : '<div class="tdcheckboxdiv"></div>';
      const name = document.createElement('td');
      name.className = 'tdname';
      name.textContent = row.filepath;
      const buttons = document.createElement('td');
      buttons.innerHTML = '<button class="test-generate"><span>Generate</span></button><button class="test-edit">Edit</button>';
      tr.append(box, name, buttons);
      body.append(tr);
    }
    const head = document.createElement('thead');
    head.innerHTML = '<tr><td colspan="3"><div id="navigator" class="navigator"><button id="prevPage">Previous</button>' +
      '<input type="number" id="page" class="navinput"><button id="goPage">GO</button><button id="nextPage">Next</button></div></td></tr>';
    const navigator = head.querySelector('#navigator');
    navigator.setAttribute('data-page', String(page));
    navigator.setAttribute('data-totalpage', String(count[0].pagenumber));
    head.querySelector('#page').value = String(page);
    table.append(body, head);
    document.getElementById('selectall').disabled = false;
    return true;
  };
}

// Opens the page against the host's fake service. config: account (the service's account, see
// account()), signedIn (sign in with it before the page opens), keyringUnusable (the token goes to
// the token file), appData (the host's application-data folder), files and countFails (the
// in-page catalogue). options: drawer (adds the table stand-in), beforePage(host) after that
// sign-in, prepare(page) before navigation.
export async function openWithFake(config = {}, options = {}) {
  const { account: acct, signedIn, keyringUnusable, appData, ...inPage } = config;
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
    async prepare(page) {
      await page.addInitScript(installFake, inPage);
      if (options.prepare) await options.prepare(page);
    },
  });
  if (options.drawer) await env.page.evaluate(installDrawer);
  return {
    ...env,
    // Catalogue calls answered in the page.
    calls: () => env.page.evaluate(() => window.__fake.calls.slice()),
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
