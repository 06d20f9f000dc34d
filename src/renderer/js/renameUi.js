// Rename.
$(function () {
    'use strict';
    console.log('[DEBUG] renameUi: ready');
});
