// Edit dialog.
$(function () {
    'use strict';
    console.log('[DEBUG] editModalUi: ready');
});
