// Start-up check that the shell's global API is present; it only reports.
(function () {
    'use strict';

    function shellInvokeAvailable() {
        var shell = window.__SHELL__;
        if (!shell) return false;
        if (shell.core && typeof shell.core.invoke === 'function') return true;
        return typeof shell.invoke === 'function';
    }

    function check() {
        if (shellInvokeAvailable()) {
            console.log('[DEBUG] runtime-shim: shell API available');
            return;
        }
        console.log('[DEBUG] runtime-shim: shell API not available yet, checking again in 100 ms');
        setTimeout(check, 100);
    }

    check();

    window.addEventListener('load', function () {
        console.log(shellInvokeAvailable()
            ? '[DEBUG] runtime-shim: shell API available at load'
            : '[DEBUG] runtime-shim: shell API still missing at load');
    });
})();
