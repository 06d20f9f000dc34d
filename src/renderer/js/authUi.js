// Sign-in and account display. All account state lives on the native side; the page keeps
// only what it shows and the overdue flag the row "Generate" reads.
(function () {
    'use strict';

    const PAGE_SIZES = ['10', '20', '50', '100'];
    let handleApiError = function () {};

    function isOverdueValue(value) {
        return value === true || value === 1 || value === '1';
    }

    function turnoverdue(isoverdue) {
        const $bar = $('.status-bar');
        if (isOverdueValue(isoverdue)) {
            $bar.css({ 'background-color': 'red', color: 'white' });
            $('#isOverdue').show();
            $('#getuncountedfee').css('color', 'white');
            $('#isOverdueHidden').val('1');
        } else {
            $bar.css({ 'background-color': '', color: '' });
            $('#isOverdue').hide();
            $('#getuncountedfee').css('color', 'red');
            $('#isOverdueHidden').val('0');
        }
    }

    // Refreshes balance, pending credits and the overdue display; never raises.
    async function getbalance() {
        const $entry = $('#getbalance');
        $entry.css({ 'background-color': '#f1f1f1', color: '#FFFFFF' });
        try {
            const reply = await window.electronAPI.getbalance();
            const has = (name) => reply !== null && typeof reply === 'object' &&
                Object.prototype.hasOwnProperty.call(reply, name);
            if (has('balance')) $('#balance').text(String(reply.balance));
            if (has('getuncountedfee')) $('#getuncountedfee').text(String(reply.getuncountedfee));
            turnoverdue(has('isoverdue') ? reply.isoverdue : undefined);
            if (has('balance')) {
                window.announce('Balance: ' + $('#balance').text() + ' Credits, Pending: ' +
                    $('#getuncountedfee').text() + ' Credits' + (isOverdueValue(reply.isoverdue) ? ', Overdue' : ''));
            }
        } catch (error) {
            console.error('getbalance error:', error);
        }
        $entry.css({ 'background-color': 'white', color: 'black' });
    }

    // 1, missing or null (and 0) mean the first position; any other value the second.
    function modePosition(value) {
        return value === undefined || value === null || value === 0 || value === 1 ? 0 : 1;
    }

    async function updateUI(isLoggedIn) {
        if (!isLoggedIn) {
            $('#login').show();
            $('#loading').hide();
            return;
        }
        $('#login').hide();
        $('#loading').hide();
        let user = await window.electronAPI.getUser();
        if (user === null || typeof user !== 'object' || user.error) user = {};
        const name = typeof user.email === 'string' && user.email !== '' ? user.email : 'User';
        $('#user-name').text(name);
        // The header may cut a long address; the tooltip shows all of it.
        $('#myDropdownBtn').attr('title', name);
        const pageSize = user.selectpagesize ? String(user.selectpagesize) : '10';
        $('#selectpagesize').val(PAGE_SIZES.includes(pageSize) ? pageSize : '10');
        if (typeof window.setSwitchPosition === 'function') {
            window.setSwitchPosition('keywordsorprompt2', modePosition(user.keywordsorprompt));
            window.setSwitchPosition('gettyornormal2', modePosition(user.gettyornormal));
        }
        if (typeof window.methodchange === 'function') await window.methodchange();
    }

    async function checkLoginStatus() {
        try {
            const isLoggedIn = await window.electronAPI.checkLogin();
            if (isLoggedIn) await getbalance();
            updateUI(isLoggedIn).catch((error) => console.error('Error showing the account:', error));
        } catch (error) {
            console.error('Error checking login status:', error);
        }
    }

    function showLoginFailed(message) {
        return window.electronAPI.dialogshowMessageBox('Login failed!', message || 'Login failed', 'error', ['OK']);
    }

    async function handleLogin() {
        const $button = $('#loginButton');
        $button.prop('disabled', true).css({ 'background-color': '#f1f1f1', color: '#FFFFFF' });
        try {
            const email = $('#email').val();
            const password = $('#password').val();
            const reply = await window.electronAPI.login({ email, password });
            if (reply && reply.success) {
                await checkLoginStatus();
            } else if (reply && reply.error) {
                await handleApiError(reply);
            } else {
                await showLoginFailed(reply && reply.message);
            }
        } catch (error) {
            console.error('Login error:', error && error.message ? error.message : error);
            await showLoginFailed(error && error.message ? error.message : String(error));
        }
        $button.prop('disabled', false).css({ 'background-color': '#028BBF', color: 'white' });
    }

    async function handleLogout() {
        try {
            const reply = await window.electronAPI.logout();
            if (reply && reply.success) {
                // Nobody can sign the account in again with what the last user typed.
                $('#password').val('');
                await updateUI(false);
            }
        } catch (error) {
            console.error('Error logging out:', error);
        }
    }

    window.getbalance = getbalance;
    window.turnoverdue = turnoverdue;

    $(function () {
        if (window.errorHandler && typeof window.errorHandler.handleApiError === 'function') {
            handleApiError = window.errorHandler.handleApiError;
        }
        $('#loginButton').on('click', handleLogin);
        $('#logoutButton').on('click', handleLogout);
        $('#getbalance').on('click', getbalance);
        console.log('[DEBUG] authUi: ready');
        checkLoginStatus();
    });
})();
