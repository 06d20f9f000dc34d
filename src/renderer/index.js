// Last module of the page: every other module has registered its handlers by now.
$(function () {
    console.log('[DEBUG] index: page ready');
});
