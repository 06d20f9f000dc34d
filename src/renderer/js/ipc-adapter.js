// The page's only road to the native side: window.electronAPI, window.convertFilePath,
// the English texts of window.i18n and the in-page message box. Everything here talks to
// the shell's global object window.__SHELL__ and to nothing else.

console.log('[DEBUG] ipc-adapter: loading');

const INVOKE_NOT_AVAILABLE = 'The shell command invoke is not available';
const SHELL_WAIT_TIMED_OUT = 'Timed out waiting for the shell API';

// Returns the shell's command invoke bound to its owner, or null.
function getInvoke() {
    const shell = window.__SHELL__;
    if (shell && shell.core && typeof shell.core.invoke === 'function') {
        return shell.core.invoke.bind(shell.core);
    }
    if (shell && typeof shell.invoke === 'function') {
        return shell.invoke.bind(shell);
    }
    console.error('[ERROR] getInvoke: no command invoke on the shell object:', shell);
    return null;
}

// Resolves with the invoke once the shell's core API exists; tests at once, then every 50 ms.
function waitForShellAPI(timeout = 10000) {
    const started = Date.now();
    return new Promise((resolve, reject) => {
        function test() {
            const shell = window.__SHELL__;
            if (shell && shell.core && typeof shell.core.invoke === 'function') {
                console.log('[DEBUG] Shell API ready:', Object.keys(shell), Object.keys(shell.core));
                resolve(shell.core.invoke.bind(shell.core));
                return;
            }
            if (Date.now() - started > timeout) {
                reject(new Error(SHELL_WAIT_TIMED_OUT + ' after ' + timeout + ' ms'));
                return;
            }
            setTimeout(test, 50);
        }
        test();
    });
}

window.convertFilePath = function (filePath) {
    const shell = window.__SHELL__;
    if (shell && shell.core && typeof shell.core.convertFileSrc === 'function') {
        return shell.core.convertFileSrc(filePath);
    }
    if (shell && typeof shell.convertFileSrc === 'function') {
        return shell.convertFileSrc(filePath);
    }
    return 'asset://' + filePath;
};

// English texts for the keys the error handler looks up; an unknown key shows itself.
window.i18n = (function () {
    const texts = {
        'common.error': 'Error',
        'common.ok': 'OK',
        'errors.UNKNOWN_ERROR': 'An unknown error occurred. Please try again.',
        'errors.AUTH_FAILED': 'Login failed. Please check your email address, your password and your network connection.',
        'errors.AUTH_INVALID_PARAMS': 'Please enter a valid email address and password.'
    };
    function t(key, params) {
        const text = Object.prototype.hasOwnProperty.call(texts, key) ? texts[key] : String(key);
        if (!params || typeof params !== 'object') return text;
        return text.replace(/\{(\w+)\}/g, (whole, name) =>
            Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole);
    }
    return { t };
})();

(function () {
    'use strict';

    function failureText(error) {
        if (typeof error === 'string') return error;
        if (error && typeof error.message === 'string') return error.message;
        return String(error);
    }

    function failureObject(error) {
        return { error: true, message: failureText(error) };
    }

    async function invokeCommand(command, args) {
        const invoke = getInvoke();
        if (!invoke) throw new Error(INVOKE_NOT_AVAILABLE);
        return await invoke(command, args || {});
    }

    // A method that calls one command and answers the reply, or the failure object.
    function commandMethod(methodName, command, buildArgs) {
        return async function (...params) {
            try {
                return await invokeCommand(command, buildArgs ? buildArgs(...params) : {});
            } catch (error) {
                console.error('Error in ' + methodName + ':', error);
                return failureObject(error);
            }
        };
    }

    // A method for a command the native side lacks: any failure answers the fixed value.
    function fallbackMethod(methodName, command, buildArgs, fallback) {
        return async function (...params) {
            try {
                return await invokeCommand(command, buildArgs ? buildArgs(...params) : {});
            } catch (error) {
                console.error('Error in ' + methodName + ':', error);
                return typeof fallback === 'function' ? fallback() : fallback;
            }
        };
    }

    // Leading base-10 digits of a text; other values pass unchanged.
    function methodCode(method) {
        return typeof method === 'string' ? parseInt(method, 10) : method;
    }

    // [method names, command, argument builder]
    const COMMANDS = [
        [['openFolder'], 'open_folder', null],
        [['reloadfolder'], 'reload_folder', (folderPath) => ({ folderPath })],
        [['getIptc'], 'get_iptc', (filePaths) => ({ filePaths })],
        [['saveSingleImage'], 'save_single_image',
            (method, filePath, jsonData) => ({ method, filePath, jsonData })],
        [['savesingleimage'], 'save_single_image',
            (method, filePath, jsondata) => ({ method: methodCode(method), filePath, jsonData: jsondata })],
        [['deleteTempFile'], 'delete_temp_file', (singleOrAll, filePath) => ({ singleOrAll, filePath })],
        [['renameSha', 'renamesha'], 'rename_sha', null],
        [['getFiledataToExport', 'getfiledatatoexport'], 'get_filedata_to_export', (method) => ({ method })],
        [['loadFromSqlite', 'loadfromsqlite'], 'load_from_sqlite',
            (page, isdone, pagesize) => ({ page, isdone, pagesize })],
        [['getCountByPage', 'getCountbypage'], 'get_count_by_page', (isdone, pagesize) => ({ isdone, pagesize })],
        [['getFilesNumberByConditions', 'getFilesnumberbyconditions'], 'get_files_number_by_conditions',
            (isdone) => ({ isdone })],
        [['selectSingleUpdate'], 'select_single_update', (filepath, isselected) => ({ filepath, isselected })],
        [['selectAllUpdate', 'selectallupdate'], 'select_all_update',
            (isselected, isdone) => ({ isselected, isdone })],
        [['getSelectedFilesNumber'], 'get_selected_files_number', null],
        [['getSelectedFilePaths', 'getselectedfilepaths'], 'get_selected_file_paths', null],
        [['getSingleFileByPath'], 'get_single_file_by_path', (filepath) => ({ filepath })],
        [['loadfromsqlitesingle'], 'get_single_file_by_path', (filePath) => ({ filepath: filePath })],
        [['dropTable'], 'drop_table', null],
        [['getDataToEdit', 'getdatatoedit'], 'get_data_to_edit', (filepath) => ({ filepath })],
        [['getGettyKeywords', 'getgettykeywords'], 'get_getty_keywords',
            (filePath, preinput) => ({ filePath, preinput })],
        [['getNormalEnhancedKeywords', 'getnormalenhancedkeywords'], 'get_normal_enhanced_keywords',
            (filePath, preinput) => ({ filePath, enorcn: 0, preinput })],
        [['getGettyEnhancedKeywords', 'getgettyenhancedkeywords'], 'get_getty_enhanced_keywords',
            (filePath, preinput) => ({ filePath, preinput })],
        [['getPromptKeywords', 'getpromptkeywords'], 'get_prompt_keywords', (filePath) => ({ filePath })],
        [['authenticate'], 'authenticate', (token) => ({ credentials: { token } })],
        [['logout'], 'logout', null],
        [['getBalance', 'getbalance'], 'get_balance', null],
        [['getUser'], 'get_user', null],
        [['getAppVersion'], 'get_app_version', null],
        [['clientVersion'], 'client_version', null],
        [['checkOverdue', 'checkoverdue_from_main'], 'check_overdue', null],
        [['saveCsv', 'savecsv'], 'save_csv', (dataToSave, stockname) => ({ dataToSave, stockname })],
        [['removemetadata'], 'remove_metadata', (filePath, json) => ({ filePath, json })],
        // The native side has no such commands; callers get the shell's not-found text.
        [['readFile'], 'read_file', (filePath) => ({ filePath })],
        [['readFileAsBase64'], 'read_file_as_base64', (filePath) => ({ filePath })]
    ];

    const SUPPORTED_LANGUAGES = ['en', 'zh-TW', 'fr', 'es', 'ru', 'de', 'ja', 'ko', 'pt', 'it', 'sv', 'pl', 'ro'];

    // check_login answers false, an object with logged_in, or a rejection.
    function reduceLoginReply(reply) {
        if (typeof reply === 'boolean') return reply;
        if (reply === null || typeof reply !== 'object') return false;
        if (reply.logged_in === true) return true;
        if (reply.logged_in === false) return false;
        if (typeof reply.balance === 'number') return true;
        if ('isoverdue' in reply) return true;
        if ('balance_error' in reply) return true;
        return false;
    }

    function jsonText(value, indent) {
        try {
            return JSON.stringify(value, null, indent);
        } catch (error) {
            return String(value);
        }
    }

    // The diagnostic lines of the events handed over in one task (the shell delivers an
    // import's events a frame's batch at a time) go out together as one console message when
    // that task's own work is done: an import sends an event per file, and each console
    // message costs far more than its text.
    let pendingEventLines = [];

    function writeEventLines() {
        if (pendingEventLines.length === 0) return;
        const lines = pendingEventLines;
        pendingEventLines = [];
        console.log(lines.join('\n'));
    }

    function describeEvent(eventName, event, data, usedPayload) {
        if (pendingEventLines.length === 0) queueMicrotask(writeEventLines);
        const keys = event && typeof event === 'object' ? Object.keys(event) : [];
        pendingEventLines.push(
            '[DEBUG] Event received: ' + eventName,
            '[DEBUG] Event: ' + jsonText(event, 2),
            '[DEBUG] Event type: ' + typeof event + ' keys: ' + jsonText(keys),
            '[DEBUG] Event data taken from: ' + (usedPayload ? 'payload' : 'the event itself'),
            '[DEBUG] Event data: ' + jsonText(data));
    }

    function isEmptyData(data) {
        if (!data) return true;
        return typeof data === 'object' && Object.keys(data).length === 0;
    }

    // Subscribes callback to a native event; onListening receives the unlisten function.
    // Returns false when the shell has no event part.
    function subscribe(eventName, callback, onListening) {
        const shell = window.__SHELL__;
        if (!shell || !shell.event || typeof shell.event.listen !== 'function') return false;
        const handler = (event) => {
            const usedPayload = event !== null && typeof event === 'object' && 'payload' in event;
            const data = usedPayload ? event.payload : event;
            describeEvent(eventName, event, data, usedPayload);
            if (isEmptyData(data)) {
                writeEventLines();
                console.error('[ERROR] ' + eventName + ' event without data; ignored');
                return;
            }
            callback(data);
        };
        try {
            Promise.resolve(shell.event.listen(eventName, handler))
                .then((unlisten) => { if (onListening) onListening(unlisten); })
                .catch((error) => console.error('[ERROR] Listening to ' + eventName + ' failed:', error));
        } catch (error) {
            console.error('[ERROR] Listening to ' + eventName + ' failed:', error);
        }
        return true;
    }

    const api = {};

    for (const [names, command, buildArgs] of COMMANDS) {
        for (const name of names) api[name] = commandMethod(name, command, buildArgs);
    }

    for (const name of ['getNormalKeywords', 'getkeywords']) {
        const call = commandMethod(name, 'get_normal_keywords',
            (filePath, preinput) => ({ filePath, enorcn: 0, preinput: preinput || '' }));
        api[name] = async function (filePath, preinput) {
            if (!filePath) return failureObject('filePath is required');
            return call(filePath, preinput);
        };
    }

    api.batchProcessKeywords = async function (filePaths, method, preinput) {
        try {
            return await invokeCommand('batch_process_keywords',
                { filePaths, method, enorcn: 0, preinput: preinput || '' });
        } catch (error) {
            console.error('Error in batchProcessKeywords:', error);
            throw error;
        }
    };

    api.checkLogin = async function () {
        try {
            await waitForShellAPI(10000);
            const invoke = getInvoke();
            if (!invoke) throw new Error(INVOKE_NOT_AVAILABLE);
            console.log('[DEBUG] checkLogin: calling check_login');
            const reply = await invoke('check_login', {});
            console.log('[DEBUG] checkLogin reply:', reply, 'type:', typeof reply);
            return reduceLoginReply(reply);
        } catch (error) {
            console.error('Error in checkLogin:', error);
            return false;
        }
    };

    api.login = async function (credentials) {
        try {
            await waitForShellAPI(10000);
            const invoke = getInvoke();
            if (!invoke) throw new Error(INVOKE_NOT_AVAILABLE);
            const email = credentials && typeof credentials === 'object' ? credentials.email : undefined;
            console.log('[DEBUG] login: signing in as', email);
            const reply = await invoke('login', { credentials });
            console.log('[DEBUG] login reply:', reply);
            return reply;
        } catch (error) {
            console.error('Error in login:', error);
            return { success: false, message: failureText(error) };
        }
    };

    api.getLanguage = fallbackMethod('getLanguage', 'get_language', null, 'en');
    api.setLanguage = fallbackMethod('setLanguage', 'set_language', (language) => ({ language }), false);
    api.getSupportedLanguages = fallbackMethod('getSupportedLanguages', 'get_supported_languages', null,
        () => SUPPORTED_LANGUAGES.slice());
    api.detectLanguage = fallbackMethod('detectLanguage', 'detect_language', null, 'en');

    api.onProcessingProgress = function (callback) {
        let unlistenFunction = null;
        subscribe('processing-progress', callback, (unlisten) => { unlistenFunction = unlisten; });
        return {
            unlisten() {
                if (typeof unlistenFunction === 'function') unlistenFunction();
            }
        };
    };

    api.onProcessingComplete = function (callback) {
        subscribe('processing-complete', callback, null);
    };

    function dialogPassThrough(methodName, member) {
        return async function (options) {
            console.log('[DEBUG] ' + methodName + ':', options);
            try {
                const dialog = window.__SHELL__ && window.__SHELL__.dialog;
                if (!dialog || typeof dialog[member] !== 'function') return null;
                return await dialog[member](options);
            } catch (error) {
                console.error('Error in ' + methodName + ':', error);
                return null;
            }
        };
    }
    api.dialogShowOpenDialog = dialogPassThrough('dialogShowOpenDialog', 'open');
    api.dialogShowSaveDialog = dialogPassThrough('dialogShowSaveDialog', 'save');

    api.dialogshowMessageBox = showMessageBox;

    window.electronAPI = api;

    // ---- In-page message box -------------------------------------------------------------

    const BOX_ID = 'custom-message-box-overlay';
    const KIND_LOOKS = {
        error: { colour: '#e74c3c', character: '\u2715' },
        warning: { colour: '#e74c3c', character: '\u2715' }
    };
    const DEFAULT_LOOK = { colour: '#028BBF', character: '\u2139' };

    const BOX_STYLE = `
.cmb-overlay { position: fixed; inset: 0; background: rgba(0, 0, 0, 0.45); display: flex;
  align-items: center; justify-content: center; z-index: 999999;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "Microsoft YaHei", sans-serif; }
.cmb-dialog { background: #fff; border-radius: 10px; min-width: 360px; max-width: 560px;
  box-shadow: 0 20px 60px rgba(0, 0, 0, 0.3); overflow: hidden; animation: cmb-in 0.18s ease-out; }
@keyframes cmb-in { from { transform: scale(0.95); opacity: 0; } to { transform: scale(1); opacity: 1; } }
.cmb-header { display: flex; align-items: center; gap: 12px; padding: 18px 22px 12px;
  border-bottom: 1px solid #eee; }
.cmb-icon { width: 32px; height: 32px; border-radius: 50%; color: #fff; font-weight: bold;
  font-size: 18px; display: flex; align-items: center; justify-content: center; flex-shrink: 0; }
.cmb-title { font-size: 16px; font-weight: 600; color: #222; }
.cmb-body { padding: 16px 22px; color: #444; line-height: 1.6; font-size: 14px; word-break: break-word;
  overflow-wrap: anywhere; }
.cmb-help { padding: 0 22px 12px; font-size: 13px; }
.cmb-help a { color: #DE811F; text-decoration: none; display: inline-flex; gap: 4px; align-items: center; }
.cmb-help a:hover { text-decoration: underline; }
.cmb-help a::before { content: "\\1F517"; font-size: 12px; }
.cmb-footer { display: flex; justify-content: flex-end; gap: 10px; padding: 12px 22px 18px;
  background: #fafafa; }
.cmb-btn { padding: 8px 18px; border-radius: 6px; border: 1px solid transparent; font-size: 14px;
  cursor: pointer; min-width: 80px; transition: all 0.15s; line-height: normal; font-weight: normal; }
.cmb-btn-primary { background: #028BBF; border-color: #028BBF; color: #fff; }
.cmb-btn-primary:hover { background: #0273a3; }
.cmb-btn-secondary { background: #fff; color: #555; border-color: #ddd; }
.cmb-btn-secondary:hover { background: #f5f5f5; }
.cmb-btn-primary:active { background: #0273a3; border-color: #028BBF; color: #fff; }
.cmb-btn-secondary:active { background: #f5f5f5; border-color: #ddd; color: #555; }
`;

    // The box currently shown: { overlay, close(index), cancelIndex }.
    let shownBox = null;

    function escapeMarkup(value) {
        return String(value || '')
            .replace(/&/g, '&amp;')
            .replace(/</g, '&lt;')
            .replace(/>/g, '&gt;')
            .replace(/"/g, '&quot;')
            .replace(/'/g, '&#39;');
    }

    function buttonLabels(buttons) {
        if (!Array.isArray(buttons) || buttons.length === 0) return ['OK'];
        return buttons.map((entry) => {
            if (typeof entry === 'string') return entry;
            if (entry !== null && typeof entry === 'object') return entry.label || 'OK';
            return 'OK';
        });
    }

    // Works out title, message, kind, labels, help link and the cancel choice from either
    // the positional form or an options object as first argument.
    function boxSettings(args) {
        let [title, message, kind, buttons, helpLink, cancelId] = args;
        if (title !== null && typeof title === 'object') {
            const options = title;
            title = options.title || 'Notice';
            message = options.message || options.content || '';
            kind = options.kind || options.type || 'info';
            buttons = options.buttons || ['OK'];
            helpLink = options.helpLink || options.help_link;
            cancelId = options.cancelId;
        }
        const labels = buttonLabels(buttons);
        let link = null;
        if (helpLink && typeof helpLink === 'object' && helpLink.url) {
            link = { url: helpLink.url, label: helpLink.label || 'View Solution' };
        } else if (Array.isArray(args[3]) && args[3][1] && typeof args[3][1] === 'object' && args[3][1].url) {
            link = { url: args[3][1].url, label: args[3][1].label || 'View Solution' };
        }
        const cancelIndex = Number.isInteger(cancelId) && cancelId >= 0 && cancelId < labels.length ? cancelId : 0;
        return { title, message, kind: kind || 'info', labels, link, cancelIndex };
    }

    function boxMarkup(settings) {
        const look = Object.prototype.hasOwnProperty.call(KIND_LOOKS, settings.kind)
            ? KIND_LOOKS[settings.kind] : DEFAULT_LOOK;
        const body = escapeMarkup(settings.message).replace(/\n/g, '<br>');
        const help = settings.link
            ? `<div class="cmb-help"><a id="cmb-help-link" href="#" data-url="${escapeMarkup(settings.link.url)}">` +
              `${escapeMarkup(settings.link.label)}</a></div>`
            : '';
        const buttons = settings.labels.map((label, index) =>
            `<button class="cmb-btn ${index === 0 ? 'cmb-btn-primary' : 'cmb-btn-secondary'}" data-idx="${index}">` +
            `${escapeMarkup(label)}</button>`).join('');
        return `<style>${BOX_STYLE}</style>` +
            '<div class="cmb-dialog" role="dialog" aria-modal="true" aria-labelledby="cmb-title" aria-describedby="cmb-body">' +
            `<div class="cmb-header"><span class="cmb-icon" style="background: ${look.colour};" aria-hidden="true">${look.character}</span>` +
            `<span class="cmb-title" id="cmb-title">${escapeMarkup(settings.title)}</span></div>` +
            `<div class="cmb-body" id="cmb-body">${body}</div>` +
            help +
            `<div class="cmb-footer">${buttons}</div>` +
            '</div>';
    }

    async function openHelpLink(url) {
        const shell = window.__SHELL__;
        if (shell && shell.shell && typeof shell.shell.open === 'function') {
            try {
                await shell.shell.open(url);
                return;
            } catch (error) {
                console.error('open url failed:', error);
            }
        }
        window.open(url, '_blank');
    }

    // Shows the box; resolves with the chosen button's index. Escape, a click on the
    // backdrop and replacement by a newer box answer the cancel choice (`cancelId`, default 0).
    function showMessageBox(...args) {
        console.log('[DEBUG] dialogshowMessageBox:', ...args);
        return new Promise((resolve) => {
            let cancelIndex = 0;
            try {
                const settings = boxSettings(args);
                cancelIndex = settings.cancelIndex;

                const existing = document.getElementById(BOX_ID);
                if (shownBox && shownBox.overlay === existing) {
                    shownBox.close(shownBox.cancelIndex);
                } else if (existing) {
                    existing.remove();
                }

                const overlay = document.createElement('div');
                overlay.id = BOX_ID;
                overlay.className = 'cmb-overlay';
                overlay.innerHTML = boxMarkup(settings);

                let closed = false;
                const box = { overlay, cancelIndex };
                function onKey(event) {
                    if (event.key === 'Escape') close(cancelIndex);
                }
                function close(index) {
                    if (closed) return;
                    closed = true;
                    document.removeEventListener('keydown', onKey);
                    overlay.remove();
                    if (shownBox === box) shownBox = null;
                    resolve(index);
                }
                box.close = close;

                overlay.querySelectorAll('.cmb-btn').forEach((button) => {
                    button.addEventListener('click', (event) => {
                        event.stopPropagation();
                        close(parseInt(button.getAttribute('data-idx'), 10));
                    });
                });
                const helpAnchor = overlay.querySelector('#cmb-help-link');
                if (helpAnchor) {
                    helpAnchor.addEventListener('click', (event) => {
                        event.preventDefault();
                        event.stopPropagation();
                        openHelpLink(helpAnchor.getAttribute('data-url'));
                    });
                }
                overlay.addEventListener('click', (event) => {
                    if (event.target === overlay) close(cancelIndex);
                });
                document.addEventListener('keydown', onKey);

                document.body.appendChild(overlay);
                shownBox = box;
            } catch (error) {
                console.error('Error in dialogshowMessageBox:', error);
                resolve(cancelIndex);
            }
        });
    }

    console.log('[DEBUG] ipc-adapter: shell invoke',
        window.__SHELL__ && window.__SHELL__.core && typeof window.__SHELL__.core.invoke === 'function'
            ? 'available' : 'not available');
    console.log('[DEBUG] ipc-adapter: window.electronAPI ready');
})();
