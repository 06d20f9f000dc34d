// Sign-in and account display.
$(function () {
    'use strict';
    console.log('[DEBUG] authUi: ready');
});
