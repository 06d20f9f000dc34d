// Batch generation and row Generate: the batch panel with its request pool, and the
// "Generate" button of each table row. Every image of a batch is one call of a
// single-image command; counting, scheduling and stopping happen here.
(function () {
    'use strict';

    const api = window.electronAPI;

    const BATCH_POOL_SIZE = 15;
    const COMPLETION_POLL_MS = 100;
    const REASON_LIMIT = 200;
    const WRITE_PERMISSION_MARKERS = ['not writable', 'read-only', 'os error 5', 'Access is denied',
        'Directory is not writable', 'File is read-only', 'Failed to write metadata'];
    const WRITE_PERMISSION_HELP = { url: 'https://vornak.com/fix-write-permission.html', label: 'View Solution' };
    const BATCH_TITLES = {
        0: 'Batch Processing Normal Keywords',
        1: 'Batch Processing Getty Keywords',
        2: 'Batch Generating Prompts',
        3: 'Batch Processing Normal Keywords Enhanced',
        4: 'Batch Processing Getty Keywords Enhanced'
    };
    const BUSY_LOOK = { 'background-color': '#f1f1f1', color: '#FFFFFF' };
    const READY_LOOK = { 'background-color': '#FFE9CA', color: '#DE811F' };

    function showBox(title, message, kind, helpLink) {
        return api.dialogshowMessageBox(title, message, kind, ['OK'], helpLink);
    }

    // True when any of the texts names a write-permission failure.
    function isWritePermissionFailure(...texts) {
        return texts.some((text) => typeof text === 'string' &&
            WRITE_PERMISSION_MARKERS.some((marker) => text.includes(marker)));
    }

    function methodCode() {
        return parseInt($('#method').val(), 10);
    }

    function preinputText() {
        const text = String($('#preinput').val() || '');
        return text.trim() === '' ? '' : text;
    }

    // The single-image command of a method; undefined for a code outside 0-4.
    async function generate(method, filePath, preinput) {
        switch (method) {
            case 0: return api.getNormalKeywords(filePath, preinput);
            case 1: return api.getgettykeywords(filePath, preinput);
            case 2: return api.getpromptkeywords(filePath);
            case 3: return api.getnormalenhancedkeywords(filePath, preinput);
            case 4: return api.getgettyenhancedkeywords(filePath, preinput);
            default: return undefined;
        }
    }

    const succeeded = (reply) => reply !== null && typeof reply === 'object' && reply.writefile === 'success';

    // The table row of a file, found by comparing attribute values (a path may hold any character).
    function rowOfFile(filePath) {
        return Array.from(document.querySelectorAll('#iptcList tr.iptcitem'))
            .find((row) => row.getAttribute('data-filepath') === filePath) || null;
    }

    function cellsOf(row, id) {
        return row ? Array.from(row.children).filter((cell) => cell.id === id) : [];
    }

    // Rebuilds the row of `filePath` from its catalogue row. The row is looked up again once the
    // catalogue has answered: the table may have been redrawn meanwhile, and a file that is no
    // longer shown leaves the page alone.
    async function redrawRowFromCatalogue(filePath) {
        const item = await api.loadfromsqlitesingle(filePath);
        if (item === null || typeof item !== 'object' || item.error || Object.keys(item).length === 0) {
            console.error('[ERROR] The catalogue row of ' + filePath + ' cannot be read back:', item);
            return false;
        }
        const shown = rowOfFile(filePath);
        if (!shown) return false;
        const build = window.chooseRowBuilder(item);
        const template = document.createElement('template');
        template.innerHTML = await build(shown.getAttribute('data-index'), item);
        const fresh = template.content.querySelector('tr');
        const old = rowOfFile(filePath);
        if (!fresh || !old) return false;
        fresh.setAttribute('data-index', old.getAttribute('data-index'));
        old.replaceWith(fresh);
        return true;
    }

    // The two texts a failed reply is shown with: its writefile (else the failure text of
    // the adapter's failure object) and its error.
    function failureTexts(reply) {
        if (reply === null || typeof reply !== 'object') {
            return { writefile: reply === undefined || reply === null ? 'No result' : String(reply), error: '' };
        }
        let writefile;
        if (typeof reply.writefile === 'string') writefile = reply.writefile;
        else if (reply.writefile !== undefined && reply.writefile !== null) writefile = JSON.stringify(reply.writefile);
        else if (typeof reply.message === 'string') writefile = reply.message;
        else writefile = JSON.stringify(reply);
        const error = typeof reply.error === 'string' ? reply.error : '';
        return { writefile, error };
    }

    function showRowFailure(filePath, texts) {
        const row = rowOfFile(filePath);
        if (!row) return;
        for (const id of ['tdtitle', 'tddescription', 'tdkeywords']) cellsOf(row, id).forEach((cell) => $(cell).hide());
        const detail = [texts.writefile, texts.error].filter((text) => text !== '').join(' ');
        cellsOf(row, 'errorinfo').forEach((cell) => {
            cell.textContent = 'Failed to write keywords to file: ' + detail;
            $(cell).css({ color: 'white', 'background-color': 'red' }).show();
        });
    }

    // Generates one image and redraws its row: true (redrawn), false (failure shown),
    // "ACCOUNT_OVERDUE", or undefined for a method code outside 0-4.
    async function getimagemetadata(filePath, method) {
        const row = rowOfFile(filePath);
        cellsOf(row, 'errorinfo').forEach((cell) => {
            cell.textContent = '';
            $(cell).css({ color: '', 'background-color': '' }).hide();
        });
        for (const id of ['tdtitle', 'tddescription', 'tdkeywords']) cellsOf(row, id).forEach((cell) => $(cell).show());

        const code = typeof method === 'number' ? method : parseInt(method, 10);
        if (!Object.prototype.hasOwnProperty.call(BATCH_TITLES, code)) return undefined;
        const reply = await generate(code, filePath, preinputText());

        if (reply === 'ACCOUNT_OVERDUE') {
            window.turnoverdue(1);
            return 'ACCOUNT_OVERDUE';
        }
        if (!succeeded(reply)) {
            const texts = failureTexts(reply);
            showRowFailure(filePath, texts);
            if (!window._isBatchProcessing) {
                if (isWritePermissionFailure(texts.writefile, texts.error)) {
                    showBox('Write Permission Error', texts.writefile + '\n\nClick the link below to view the solution.',
                        'warning', WRITE_PERMISSION_HELP);
                } else {
                    showBox('Notice', texts.writefile +
                        ' Failed to write keywords, please check the file or contact support.' +
                        (texts.error !== '' ? ' (' + texts.error + ')' : ''), 'warning');
                }
            }
            return false;
        }
        await redrawRowFromCatalogue(filePath);
        return true;
    }

    // Balance minus pending minus the estimate; null when a figure is not a number.
    function freeCredits() {
        const figures = ['#balance', '#getuncountedfee', '#totalfee'].map((id) => {
            const text = $(id).text().trim();
            const value = text === '' ? NaN : Number(text);
            return Number.isFinite(value) ? Math.trunc(value) : NaN;
        });
        if (figures.some((figure) => Number.isNaN(figure))) return null;
        return figures[0] - figures[1] - figures[2];
    }

    async function openBatchPanel() {
        const $button = $('#getkeywords_batch');
        $button.prop('disabled', true).css(BUSY_LOOK);
        try {
            if (!(await api.checkLogin())) {
                showBox('Notice', 'Please login first', 'warning');
                return;
            }
            await window.getbalance();
            const free = freeCredits();
            if (free === null || free <= 0) {
                showBox('Warning',
                    'Your account balance is insufficient to complete batch generation. Please recharge', 'warning');
                return;
            }
            const selected = parseInt($('#selectnumber').text(), 10);
            if (selected === 0) {
                showBox('Notice', 'No image files selected, or folder contains no supported image files', 'warning');
                return;
            }
            $('#batch_result_panel_title').text(BATCH_TITLES[methodCode()] || '');
            $('#successcount').text('0');
            $('#batch_current_index').text('0');
            $('#batch_total_count').text($('#selectnumber').text());
            $('#startbatch').prop('disabled', false);
            $('#batch_result_panel').show();
        } catch (error) {
            console.error('Batch panel error:', error);
        } finally {
            $button.prop('disabled', false).css(READY_LOOK);
        }
    }

    // Runs the pool over the paths: at most BATCH_POOL_SIZE calls in flight, started in list
    // order, each finished call replaced by the next path at once.
    function processTrArray(paths) {
        window._isBatchProcessing = true;
        const list = Array.isArray(paths) ? paths : [];
        const method = methodCode();
        const preinput = preinputText();
        const batch = { next: 0, inFlight: 0, successCount: 0, failCount: 0, firstWriteError: null, stopped: false };

        function keepReason(reply) {
            if (batch.firstWriteError !== null || reply === null || typeof reply !== 'object') return;
            const value = reply.writefile;
            if (value === undefined || value === null || value === '') return;
            const text = typeof value === 'string' ? value : JSON.stringify(value);
            batch.firstWriteError = Array.from(text).slice(0, REASON_LIMIT).join('');
        }

        async function runTask(filePath) {
            let reply;
            try {
                reply = await generate(method, filePath, preinput);
            } catch (error) {
                reply = { error: true, message: String(error && error.message ? error.message : error) };
            }
            batch.inFlight -= 1;
            if (batch.stopped) return;
            if (succeeded(reply)) {
                batch.successCount += 1;
            } else {
                batch.failCount += 1;
                keepReason(reply);
            }
            const finished = String(batch.successCount + batch.failCount);
            $('#batch_current_index').text(finished);
            $('#successcount').text(String(batch.successCount));
            window.announce('Processing images ' + finished + '/' + $('#batch_total_count').text(), { progress: true });
            if ($('#stopbatch').data('stop') === true) {
                batch.stopped = true;
                return;
            }
            if (batch.next < list.length) startNext();
        }

        function startNext() {
            const filePath = list[batch.next];
            batch.next += 1;
            batch.inFlight += 1;
            runTask(filePath);
        }

        for (let i = 0; i < Math.min(BATCH_POOL_SIZE, list.length); i += 1) startNext();

        return new Promise((resolve) => {
            const result = (stopReason) => ({
                stopReason,
                successCount: batch.successCount,
                failCount: batch.failCount,
                firstWriteError: batch.firstWriteError
            });
            const timer = setInterval(() => {
                if (batch.stopped) {
                    clearInterval(timer);
                    resolve(result('User stopped processing'));
                } else if (batch.inFlight === 0) {
                    clearInterval(timer);
                    resolve(result(null));
                }
            }, COMPLETION_POLL_MS);
        });
    }

    async function finishBatchProcessing(result) {
        if (result.stopReason) {
            const dismissed = showBox('Notice', 'User stopped processing', 'warning');
            await window.getbalance();
            await dismissed;
        } else {
            await window.getbalance();
            const page = parseInt($('#navigator').data('page'), 10);
            await window.loadfromsqlite(Number.isInteger(page) ? page : 1, parseInt($('#isdone').val(), 10),
                parseInt($('#selectpagesize').val(), 10));
            const counts = result.successCount + ' succeeded, ' + result.failCount + ' failed.';
            if (isWritePermissionFailure(result.firstWriteError)) {
                await showBox('Write Permission Error', 'Batch processing complete!\n' + counts +
                    '\n\nFailure reason: ' + result.firstWriteError +
                    '\n\nClick the link below to view the solution.', 'warning', WRITE_PERMISSION_HELP);
            } else {
                await showBox('Processing Complete!', 'Batch processing complete! ' + counts +
                    (result.firstWriteError !== null ? '\n\nFailure reason: ' + result.firstWriteError : ''), 'info');
            }
        }
        $('#closebatchpanel').prop('disabled', false);
        $('#startbatch').prop('disabled', false);
    }

    // Where focus goes when the control holding it is disabled.
    function passFocusTo(id) {
        if (typeof window.focusIfLost === 'function') window.focusIfLost(document.getElementById(id));
    }

    async function startBatch() {
        $('#stopbatch').data('stop', false).prop('disabled', false);
        $('#startbatch').prop('disabled', true);
        $('#closebatchpanel').prop('disabled', true);
        passFocusTo('stopbatch');
        try {
            const paths = await api.getselectedfilepaths();
            const result = await processTrArray(paths);
            await window.finishBatchProcessing(result);
        } catch (error) {
            console.error('Batch error:', error);
            await showBox('Processing Error!', String(error && error.message ? error.message : error), 'error');
        } finally {
            window._isBatchProcessing = false;
            $('#stopbatch').prop('disabled', true);
            $('#closebatchpanel').prop('disabled', false);
            $('#startbatch').prop('disabled', false);
            // Close rather than Start: a stray Enter must not run and charge the batch again.
            passFocusTo('closebatchpanel');
        }
    }

    function stopBatch() {
        $('#stopbatch').data('stop', true).prop('disabled', true);
        showBox('Notice', 'Stop flag set. Will stop after current concurrent tasks complete.', 'info');
    }

    // Back to page 1 of the undone images with nothing selected. The filter change and Unselect
    // All each redraw the table: they run one after the other, so that Unselect All redraws the
    // page the filter change drew and not the page shown before it.
    async function closeBatchPanel() {
        $('#batch_result_panel').hide();
        try {
            await $('#isdone').val('0').triggerHandler('change');
            await $('#unselectall').triggerHandler('click');
        } catch (error) {
            console.error('Close batch panel error:', error);
        }
    }

    async function generateRow() {
        const $button = $(this);
        // A disabled button loses focus: the row's Edit holds it meanwhile, and it comes back to
        // the button, or to the one of the redrawn row, also from a notice shown meanwhile.
        const focusKey = document.activeElement === this && typeof window.focusKey === 'function'
            ? window.focusKey(this) : null;
        const standIn = focusKey ? $button.closest('tr').find('#detailmodify').get(0) : null;
        $button.prop('disabled', true).css(BUSY_LOOK);
        const giveFocusBack = typeof window.lendFocus === 'function' ? window.lendFocus(standIn, focusKey) : null;
        try {
            if (!(await api.checkLogin())) {
                showBox('Notice', 'Please login first', 'warning');
                return;
            }
            if ($('#isOverdueHidden').val() === '1') {
                showBox('Warning', 'Your account is overdue. Please recharge on the official website', 'warning');
                return;
            }
            await window.getimagemetadata($button.attr('data-filepath'), methodCode());
        } catch (error) {
            console.error('Generate error:', error);
        } finally {
            $button.prop('disabled', false).css(READY_LOOK);
            if (giveFocusBack) giveFocusBack();
            else if (focusKey && typeof window.refocus === 'function') window.refocus(focusKey);
        }
    }

    window._isBatchProcessing = false;
    window.getimagemetadata = getimagemetadata;
    window.finishBatchProcessing = finishBatchProcessing;
    window.processTrArray = processTrArray;
    // Shared with the edit dialog.
    window.redrawRowFromCatalogue = redrawRowFromCatalogue;
    window.isWritePermissionFailure = isWritePermissionFailure;
    window.WRITE_PERMISSION_HELP = WRITE_PERMISSION_HELP;

    $(function () {
        $('#getkeywords_batch').on('click', openBatchPanel);
        $('#startbatch').on('click', window.oneFlowAtATime('batch', startBatch));
        $('#stopbatch').on('click', stopBatch);
        $('#closebatchpanel').on('click', closeBatchPanel);
        // One generation of a file at a time, also from the button of a row drawn again meanwhile.
        const generateOnce = window.oneFlowAtATime(function () {
            return 'generate ' + this.getAttribute('data-filepath');
        }, generateRow);
        $('.container').on('click', '#get-keywords', function (event) {
            event.stopPropagation();
            generateOnce.call(this);
        });
        console.log('[DEBUG] batchUi: ready');
    });
})();
