// Folder view and import: Open Folder, the import mask with its progress bar, and the
// drawing of one page of the file table from the catalogue (window.loadfromsqlite).
(function () {
    'use strict';

    const api = window.electronAPI;
    let maskShown = false;
    // The latest progress payload not drawn yet. An import sends an event per file; the mask
    // shows the latest of them in an animation frame, at most every 100 ms, as each drawing
    // costs the painting of a frame.
    const PROGRESS_DRAW_INTERVAL_MS = 100;
    let pendingProgress = null;
    let progressTimer = 0;  // waits out the interval, then asks for the frame
    let progressFrame = 0;  // the frame that will draw
    let lastProgressDrawn = -Infinity;
    // Every drawing takes a number; only the latest one started may replace the table.
    let latestDrawing = 0;

    // A payload that is an object with processed and total, or null (logged).
    function progressData(eventName, payload) {
        let data = payload;
        if (typeof data === 'string') {
            try {
                data = JSON.parse(data);
            } catch (error) {
                console.error('[ERROR] ' + eventName + ': payload does not parse:', error);
                return null;
            }
        }
        if (data === null || typeof data !== 'object') {
            console.error('[ERROR] ' + eventName + ': payload is not an object:', payload);
            return null;
        }
        if (!('processed' in data) || !('total' in data)) {
            console.error('[ERROR] ' + eventName + ': payload without processed and total:', data);
            return null;
        }
        return data;
    }

    function drawProgress() {
        progressFrame = 0;
        lastProgressDrawn = performance.now();
        const data = pendingProgress;
        pendingProgress = null;
        if (!data) return;
        const percent = (Number(data.processed) / Number(data.total)) * 100;
        document.getElementById('progress-container').style.width = percent + '%';
        document.getElementById('importedcount').textContent = data.processed;
        document.getElementById('fileTotalNumber_panelmask').textContent = data.total;
        window.announce('Loaded ' + data.processed + ' of ' + data.total + ' images', { progress: true });
    }

    function onProgress(payload) {
        const data = progressData('processing-progress', payload);
        if (!data) return;
        pendingProgress = data;
        if (progressTimer || progressFrame) return;
        const wait = lastProgressDrawn + PROGRESS_DRAW_INTERVAL_MS - performance.now();
        if (wait <= 0) {
            progressFrame = requestAnimationFrame(drawProgress);
            return;
        }
        progressTimer = setTimeout(() => {
            progressTimer = 0;
            progressFrame = requestAnimationFrame(drawProgress);
        }, wait);
    }

    // Resolves once the next frame has been rendered, or after a second where the page renders
    // none (a hidden window).
    function afterNextFrame() {
        return new Promise((resolve) => {
            const timer = setTimeout(resolve, 1000);
            requestAnimationFrame(() => setTimeout(() => {
                clearTimeout(timer);
                resolve();
            }, 0));
        });
    }

    // Draws a progress payload still waiting for its frame, and lets that frame render, so
    // the mask never goes before its final count has been shown.
    async function drawPendingProgress() {
        if (!pendingProgress) return;
        clearTimeout(progressTimer);
        cancelAnimationFrame(progressFrame);
        progressTimer = 0;
        drawProgress();
        await afterNextFrame();
    }

    function onComplete(payload) {
        const data = progressData('processing-complete', payload);
        if (data) console.log('[DEBUG] Import complete:', data.processed, 'of', data.total);
    }

    async function showloding_panelmask() {
        if (!maskShown) {
            $('#selectall').prop('disabled', true);
            $('#fullscreen-gif').show();
            maskShown = true;
        } else {
            maskShown = false;
            await drawPendingProgress();
            $('#selectall').prop('disabled', false);
            $('#fullscreen-gif').hide();
        }
    }

    async function getlocalfilemetadata(filePaths) {
        const count = Array.isArray(filePaths) ? filePaths.length : 0;
        $('#fileTotalNumber').text(count);
        $('#fileTotalNumber_panelmask').text(count);
        const reply = await api.getIptc(filePaths);
        if (reply && reply.error) console.error('Failed to get IPTC metadata:', reply.message || reply.error);
        return reply;
    }

    const HEADER = '<thead id="thead"><tr>' +
        '<th style="width: 80px;">Select</th><th>Preview</th><th>Filename</th>' +
        '<th style="width: 80px;">Type</th><th style="width: 100px;">Title</th>' +
        '<th style="width: 100px;">Description</th><th style="width: 100px;">Keywords</th>' +
        '<th>Action</th></tr></thead>';

    function pagerMarkup(page, totalPages) {
        const escape = window.escapeMarkup;
        return '<thead><tr><td colspan="8">' +
            `<div id="navigator" class="navigator" style="text-align: center;" ` +
            `data-totalpage="${escape(totalPages)}" data-page="${escape(page)}">` +
            '<button id="prevPage" class="navbtn">Previous</button> ' +
            `<input type="number" id="page" class="navinput" value="${escape(page)}" aria-label="Page number">` +
            ` / ${escape(totalPages)} ` +
            '<button id="goPage" class="navbtn">GO</button> ' +
            '<button id="nextPage" class="navbtn">Next</button>' +
            '</div></td></tr></thead>';
    }

    async function loadfromsqlite(page = 1, isdone = 2, pagesize = 10) {
        if (typeof page !== 'number' || typeof isdone !== 'number' || typeof pagesize !== 'number') {
            page = parseInt(page, 10);
            isdone = parseInt(isdone, 10);
            pagesize = parseInt(pagesize, 10);
        }
        const drawing = ++latestDrawing;
        const [rows, pages, count] = await Promise.all([
            api.loadfromsqlite(page, isdone, pagesize),
            api.getCountbypage(isdone, pagesize),
            api.getFilesnumberbyconditions(isdone)
        ]);
        if ((rows && rows.error) || (pages && pages.error)) {
            console.error('Failed to load data from SQLite:', (rows && rows.message) || (pages && pages.message));
            return false;
        }
        const list = Array.isArray(rows) ? rows : [];
        const parts = [HEADER];
        for (let i = 0; i < list.length; i += 1) {
            const build = window.chooseRowBuilder(list[i]);
            parts.push(await build(i + 1, list[i]));
        }
        const totalPages = Array.isArray(pages) && pages[0] ? pages[0].pagenumber : 0;
        parts.push(pagerMarkup(page, totalPages));
        if (drawing !== latestDrawing) {
            console.log('[DEBUG] A newer drawing of the table was started; this one is dropped');
            return false;
        }
        $('#currentfilter').text(count && count.error ? '' : count);
        const table = document.getElementById('iptcList');
        // Next, Previous, GO or a row's button keeps focus in its replacement.
        const restoreFocus = typeof window.keepFocusIn === 'function' ? window.keepFocusIn(table) : () => {};
        table.innerHTML = parts.join('');
        restoreFocus();
        return true;
    }

    async function openFolderFlow() {
        const reply = await api.openFolder();
        if (!reply || reply.error) {
            console.log('Failed to open folder:', reply && reply.message);
            return;
        }
        await importAndDraw(reply);
    }

    // Steps shared with the reload after a rename: import the reply's files and draw page 1.
    async function importAndDraw(reply) {
        $('#fileTotalNumber').text('');
        $('#workingDirectory').text('');
        await showloding_panelmask();
        try {
            await getlocalfilemetadata(reply.imageFiles);
            // A fresh folder shows all its rows; the filter says so, and the pager keeps to it.
            $('#isdone').val('2');
            await loadfromsqlite(1, 2, $('#selectpagesize').val());
            $('#workingDirectory').text(reply.folderPath);
        } finally {
            await showloding_panelmask();
        }
        window.announce('Loaded ' + $('#fileTotalNumber').text() + ' images', { endsProgress: true });
        // The new catalogue holds no selection: bring "Selected:" and "Est. Credits:" up to date.
        if (typeof window.getSelectedFilesNumber === 'function') await window.getSelectedFilesNumber();
    }

    window.loadfromsqlite = loadfromsqlite;
    window.showloding_panelmask = showloding_panelmask;
    window.getlocalfilemetadata = getlocalfilemetadata;
    window.importFolderReply = importAndDraw;

    api.onProcessingProgress(onProgress);
    api.onProcessingComplete(onComplete);

    $(function () {
        $('#openFolder').on('click', window.oneFlowAtATime('folder', openFolderFlow));
        console.log('[DEBUG] fileUi: ready');
    });
})();
