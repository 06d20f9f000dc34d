// Selection and credit estimate.
$(function () {
    'use strict';
    console.log('[DEBUG] selectionUi: ready');
});
