// Folder view and import.
$(function () {
    'use strict';
    console.log('[DEBUG] fileUi: ready');
});
