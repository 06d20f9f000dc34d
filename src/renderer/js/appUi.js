// Mode switches, filter and pager.
(function () {
    'use strict';

    // The check-mark image of selection boxes and done marks, drawn white and centred in its cell.
    window.checkedsvg = function () {
        return '<img src="./assets/img/check.svg" width="30" height="30" alt="" style="position: absolute; ' +
            'top: 50%; left: 50%; width: 30px; height: 30px; transform: translate(-50%, -50%); ' +
            'filter: brightness(0) invert(1);">';
    };

    // Puts a switch into its first (0) or second (1) position: shown label, switch class and
    // hidden value move together; Prompt makes the Enhanced switch inert.
    function setSwitchPosition(switchId, position) {
        const $switch = $('#' + switchId);
        const labels = $switch.find('.switch-label');
        const chosen = labels.eq(position ? 1 : 0);
        labels.removeClass('active');
        chosen.addClass('active');
        $switch.toggleClass('checked', !!position);
        $('#' + switchId.replace(/2$/, '')).val(String(chosen.attr('data-value')));
        if (switchId === 'keywordsorprompt2') {
            $('#keywordsortingenhance2').toggleClass('disabled', !!position);
        }
    }

    function switchPosition(switchId) {
        return $('#' + switchId).hasClass('checked') ? 1 : 0;
    }

    // Method code from the three switch values, in the order prompt, enhanced, plain.
    function methodFromSwitches(keywordsOrPrompt, gettyOrNormal, enhance) {
        if (keywordsOrPrompt === 0) return 2;
        if (keywordsOrPrompt !== 1) return null;
        if (enhance === 1 && gettyOrNormal === 0) return 3;
        if (enhance === 1 && gettyOrNormal === 1) return 4;
        if (enhance === 0 && gettyOrNormal === 0) return 0;
        if (enhance === 0 && gettyOrNormal === 1) return 1;
        return null;
    }

    async function methodchange() {
        const code = methodFromSwitches(Number($('#keywordsorprompt').val()),
            Number($('#gettyornormal').val()), Number($('#keywordsortingenhance').val()));
        if (code !== null) $('#method').val(String(code));
        console.log('method = ', $('#method').val());
        if (typeof window.getSelectedFilesNumber === 'function') await window.getSelectedFilesNumber();
    }

    window.setSwitchPosition = setSwitchPosition;
    window.methodchange = methodchange;

    function currentFilter() {
        return parseInt($('#isdone').val(), 10);
    }

    function currentPageSize() {
        return parseInt($('#selectpagesize').val(), 10);
    }

    // The pager of the latest drawing: page shown and page count (NaN when absent).
    function pagerState() {
        const $navigator = $('#navigator');
        return {
            page: parseInt($navigator.data('page'), 10),
            total: parseInt($navigator.data('totalpage'), 10)
        };
    }

    // Largest page a target may name: the page count, and 1 when the filter matches nothing.
    function lastPage(total) {
        return Number.isInteger(total) && total > 1 ? total : 1;
    }

    async function drawPage(target) {
        if (typeof window.loadfromsqlite !== 'function') return;
        await window.loadfromsqlite(target, currentFilter(), currentPageSize());
    }

    async function unselectAndDrawFirstPage() {
        if (typeof window.selectallupdate === 'function') await window.selectallupdate(0, 2);
        if (typeof window.loadfromsqlite === 'function') {
            await window.loadfromsqlite(1, currentFilter(), currentPageSize());
        }
        if (typeof window.getSelectedFilesNumber === 'function') await window.getSelectedFilesNumber();
    }

    async function previousPage() {
        const { page } = pagerState();
        if (!Number.isInteger(page)) return;
        if (page <= 1) return;
        await drawPage(Math.min(page - 1, lastPage(pagerState().total)));
    }

    async function nextPage() {
        const { page, total } = pagerState();
        if (!Number.isInteger(page)) return;
        if (page >= lastPage(total)) return;
        await drawPage(Math.max(page + 1, 1));
    }

    async function goPage() {
        const { page, total } = pagerState();
        const typed = parseInt($('#page').val(), 10);
        if (Number.isNaN(typed) || typed < 1) return;
        if (typed === page) return;
        await drawPage(Math.min(typed, lastPage(total)));
    }

    async function enterPage() {
        const { total } = pagerState();
        const typed = parseInt($('#page').val(), 10);
        if (Number.isNaN(typed) || typed < 1) return;
        await drawPage(Math.min(typed, lastPage(total)));
    }

    $(function () {
        $('#myDropdownBtn').on('click', function (event) {
            event.stopPropagation();
            $('#myDropdown').toggle();
        });
        $(document).on('click', function (event) {
            const menu = document.getElementById('myDropdown');
            if (menu && !menu.contains(event.target)) $(menu).hide();
        });

        $('#keywordsorprompt2').on('click', async function () {
            setSwitchPosition('keywordsorprompt2', switchPosition('keywordsorprompt2') ? 0 : 1);
            $('#getkeywords_batch').text('Generate');
            await methodchange();
        });
        $('#gettyornormal2').on('click', async function () {
            if ($(this).hasClass('disabled')) return;
            setSwitchPosition('gettyornormal2', switchPosition('gettyornormal2') ? 0 : 1);
            await methodchange();
            if (typeof window.getSelectedFilesNumber === 'function') await window.getSelectedFilesNumber();
        });
        $('#keywordsortingenhance2').on('click', async function () {
            if ($(this).hasClass('disabled')) return;
            setSwitchPosition('keywordsortingenhance2', switchPosition('keywordsortingenhance2') ? 0 : 1);
            await methodchange();
        });

        $('#isdone').on('change', async function () {
            console.log('isdone = ', $(this).val());
            await unselectAndDrawFirstPage();
        });
        $('#selectpagesize').on('change', async function () {
            console.log('selectpagesize = ', $(this).val());
            await unselectAndDrawFirstPage();
        });

        // Every drawing replaces the pager, so its controls are reached through the table's box.
        const $container = $('.container');
        $container.on('click', '#prevPage', previousPage);
        $container.on('click', '#nextPage', nextPage);
        $container.on('click', '#goPage', goPage);
        $container.on('keypress', '#page', function (event) {
            if (event.which === 13 || event.keyCode === 13) enterPage();
        });

        console.log('[DEBUG] appUi: ready');
    });
})();
