// Selection and credit estimate. The selection lives in the catalogue; the page only shows it.
(function () {
    'use strict';

    // Credits one image costs, by method code; any other code costs 1.
    const CREDITS_PER_IMAGE = { 0: 1, 1: 2, 2: 1, 3: 2, 4: 3 };

    function feePerImage(method) {
        return Object.prototype.hasOwnProperty.call(CREDITS_PER_IMAGE, method) ? CREDITS_PER_IMAGE[method] : 1;
    }

    // Redraws a row's selection box in place, so that the box keeps focus.
    function showSelection(box, selected) {
        box.style.backgroundColor = selected ? '#028BBF' : '';
        box.innerHTML = selected && typeof window.checkedsvg === 'function' ? window.checkedsvg() : '';
        box.setAttribute('aria-checked', String(selected));
    }

    window.selectallupdate = async function (isselected, isdone) {
        await window.electronAPI.selectallupdate(isselected, isdone);
    };

    window.selectSingleUpdate = async function (filepath, isselected) {
        await window.electronAPI.selectSingleUpdate(filepath, isselected);
    };

    // Refreshes "Selected:" and "Est. Credits:"; resolves to the count. A count that cannot be
    // read leaves both counters as they were.
    window.getSelectedFilesNumber = async function () {
        const count = await window.electronAPI.getSelectedFilesNumber();
        if (typeof count !== 'number' || !Number.isFinite(count)) {
            console.error('[ERROR] getSelectedFilesNumber: no count:', count);
            return count;
        }
        $('#selectnumber').text(String(count));
        const method = parseInt($('#method').val(), 10);
        $('#totalfee').text(String(count * feePerImage(method)));
        return count;
    };

    function currentPage() {
        return parseInt($('#navigator').data('page'), 10);
    }

    // Redraws the page shown with the current filter and page size; nothing before a pager exists.
    async function redrawShownPage() {
        const page = currentPage();
        if (!Number.isInteger(page) || typeof window.loadfromsqlite !== 'function') return;
        await window.loadfromsqlite(page, parseInt($('#isdone').val(), 10),
            parseInt($('#selectpagesize').val(), 10));
    }

    async function toggleRow(row, event) {
        // The action cell belongs to its buttons: a busy (disabled) button lets the click through
        // to the cell, which must not toggle the row either.
        if ($(event.target).closest('button, [id="tdgetkeywords"]', row).length > 0) return;
        const $row = $(row);
        const filepath = $row.attr('data-filepath');
        const selected = $row.attr('data-selected') === 'true';
        await window.selectSingleUpdate(filepath, selected ? 0 : 1);
        $row.attr('data-selected', selected ? 'false' : 'true');
        const box = row.querySelector('[id="tdcheckbox"] .tdcheckboxdiv');
        if (box) showSelection(box, !selected);
        await window.getSelectedFilesNumber();
    }

    $(function () {
        $('#iptcList').on('click', 'tr.iptcitem', function (event) {
            toggleRow(this, event).catch((error) => console.error('Row selection error:', error));
        });

        // Space on a row's selection box toggles the row as a click on it does.
        $('#iptcList').on('keydown', 'tr.iptcitem .tdcheckboxdiv', function (event) {
            if (event.key !== ' ' || event.altKey || event.ctrlKey || event.metaKey) return;
            event.preventDefault();
            this.click();
        });

        $('#selectall').on('click', async function () {
            try {
                await window.selectallupdate(0, 2);
                await window.selectallupdate(1, parseInt($('#isdone').val(), 10));
                await redrawShownPage();
                await window.getSelectedFilesNumber();
            } catch (error) {
                console.error('Select all error:', error);
            }
        });

        $('#unselectall').on('click', async function () {
            try {
                await window.selectallupdate(0, 2);
                await redrawShownPage();
                await window.getSelectedFilesNumber();
            } catch (error) {
                console.error('Unselect all error:', error);
            }
        });

        console.log('[DEBUG] selectionUi: ready');
    });
})();
