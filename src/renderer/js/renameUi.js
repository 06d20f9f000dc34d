// Rename: every file of the catalogue gets the SHA-1 of its path as its name, then the
// folder is read and imported again when the user leaves the rename overlay.
(function () {
    'use strict';

    const api = window.electronAPI;

    async function renameFlow() {
        // Escape and a click beside the box count as Cancel here, not as OK.
        const choice = await api.dialogshowMessageBox({
            title: 'Notice!',
            message: 'Batch renaming can only be applied to all images in the folder, and the folder will be reloaded. Are you sure?',
            kind: 'question',
            buttons: ['OK', 'Cancel'],
            cancelId: 1
        });
        if (choice !== 0) return;
        $('#rename_back').hide();
        $('#rename').show();
        try {
            const reply = await api.renamesha();
            console.log('[DEBUG] rename_sha reply:', reply);
        } finally {
            $('#rename_back').show();
            window.announce('Automatic file renaming finished');
            // The overlay had nothing to focus while the files were renamed.
            if (typeof window.focusIfLost === 'function') window.focusIfLost(document.getElementById('rename_back'));
        }
    }

    async function reloadFolder() {
        const folderPath = $('#workingDirectory').text();
        const reply = folderPath === ''
            ? { error: true, message: 'No folder is open' }
            : await api.reloadfolder(folderPath);
        if (!reply || reply.error) {
            const message = reply && typeof reply.message === 'string' ? reply.message
                : (reply && reply.error === 'NO_IMAGE_FILES' ? 'The folder holds no JPEG or PNG image any more' : '');
            console.log('Failed to open folder:', message);
            // The overlay offers no other way out: tell the user and give the page back.
            $('#rename').hide();
            await api.dialogshowMessageBox('Error', 'Failed to open folder: ' + message, 'error', ['OK']);
            return;
        }
        $('#rename').hide();
        await window.importFolderReply(reply);
    }

    $(function () {
        $('#renamesha').on('click', window.oneFlowAtATime('rename', renameFlow));
        // Back imports a folder as Open Folder does: one of the two at a time.
        $('#rename_back').on('click', window.oneFlowAtATime('folder', reloadFolder));
        console.log('[DEBUG] renameUi: ready');
    });
})();
