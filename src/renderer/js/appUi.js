// Mode switches, filter and pager.
$(function () {
    'use strict';
    console.log('[DEBUG] appUi: ready');
});
