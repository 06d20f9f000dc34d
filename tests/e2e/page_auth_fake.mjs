// In-page stand-ins for the account and catalogue commands, for the page suites of sign-in,
// modes and selection: the page's window.__SHELL__ (the test host's bridge) answers these
// commands from window.__fake, every other command still reaches the native side.
// window.__fake.calls records [command, args] of every faked call.
import { openPage } from './page_env.mjs';

// Runs in the page before any of its scripts. config: {users: {email: {password, user, balance}},
// current (signed-in e-mail or null), checkReply (overrides check_login), balanceFails,
// loginFailure ("refused" | "invalid" | "storage"), holdLogin, files: [{filepath, isdone, isselected}]}.
function installFake(config) {
  const fake = Object.assign({ users: {}, current: null, files: null, calls: [] }, config);
  window.__fake = fake;
  let releaseLogin = null;
  window.__releaseLogin = () => { if (releaseLogin) releaseLogin(); };

  const byFilter = (isdone) => fake.files.filter((f) => isdone === 0 || isdone === 1 ? f.isdone === isdone : true);
  const handlers = {
    async check_login() {
      if (fake.checkReply !== undefined) {
        if (fake.checkReply === 'reject') throw 'No token found';
        return fake.checkReply;
      }
      if (!fake.current) throw 'No token found';
      if (fake.balanceFails) return { balance_error: 'Service unreachable', logged_in: true };
      return Object.assign({ logged_in: true }, fake.users[fake.current].balance);
    },
    async login(args) {
      if (fake.holdLogin) await new Promise((resolve) => { releaseLogin = resolve; });
      const { email, password } = args.credentials;
      if (fake.loginFailure === 'invalid') {
        return { success: false, error: true, errorCode: 'AUTH_INVALID_PARAMS', message: 'Invalid parameters' };
      }
      if (fake.loginFailure === 'storage') throw 'Could not store the sign-in token: disk full';
      const account = fake.users[email];
      if (!account || account.password !== password) {
        return { success: false, error: true, errorCode: 'AUTH_FAILED', message: 'Wrong e-mail or password' };
      }
      fake.current = email;
      return { success: true, message: 'Login successful' };
    },
    async get_balance() {
      if (!fake.current || fake.balanceFails) throw 'Service unreachable';
      return fake.users[fake.current].balance;
    },
    async get_user() {
      if (!fake.current || fake.userFails) throw 'No user';
      return fake.users[fake.current].user;
    },
    async logout() {
      fake.current = null;
      return { success: true };
    },
  };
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
      const handler = handlers[command] || (fake.files && catalogue[command]);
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

// Opens the page with the fakes; `drawer` adds the table stand-in.
export async function openWithFake(config, options = {}) {
  const env = await openPage({
    async prepare(page) {
      await page.addInitScript(installFake, config);
    },
  });
  if (options.drawer) await env.page.evaluate(installDrawer);
  return {
    ...env,
    calls: () => env.page.evaluate(() => window.__fake.calls.slice()),
  };
}

export function account(email, password, user, balance) {
  return { password, user: Object.assign({ email }, user), balance };
}
