// Turns a failed native result into an error message box; published as window.errorHandler
// as soon as this script runs, because authUi takes it when it starts.
(function () {
    'use strict';

    // Taken afresh on every call; called as a plain function.
    function translator() {
        if (window.i18n && typeof window.i18n.t === 'function') return window.i18n.t;
        return (key) => key;
    }

    async function showBox(title, message, kind, okLabel) {
        try {
            await window.electronAPI.dialogshowMessageBox(title, message, kind, [okLabel]);
        } catch (error) {
            console.error('[ERROR] errorHandler: message box failed:', error);
        }
    }

    // Resolves false without a box unless result.error is truthy; else shows the error box,
    // waits for it to close and resolves true. A code wins over the result's own message.
    async function handleApiError(result) {
        if (!result || !result.error) return false;
        const t = translator();
        let message;
        if (result.errorCode) {
            message = t('errors.' + result.errorCode, result.params || {});
        } else if (typeof result.message === 'string' && result.message !== '') {
            message = result.message;
        } else {
            message = t('errors.UNKNOWN_ERROR');
        }
        await showBox(t('common.error'), message, 'error', t('common.ok'));
        return true;
    }

    async function showNotification(titleKey, messageKey, type = 'info', params = {}) {
        const t = translator();
        await showBox(t(titleKey), t(messageKey, params), type, t('common.ok'));
    }

    window.errorHandler = { handleApiError, showNotification };
})();
