// CSV export panel.
$(function () {
    'use strict';
    console.log('[DEBUG] exportUi: ready');
});
