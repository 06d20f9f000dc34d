// Batch generation and row Generate.
$(function () {
    'use strict';
    console.log('[DEBUG] batchUi: ready');
});
