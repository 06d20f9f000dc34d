// Table rows.
$(function () {
    'use strict';
    console.log('[DEBUG] maketr: ready');
});
