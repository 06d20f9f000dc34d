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
            describeSwitch(document.getElementById('keywordsortingenhance2'));
        }
        describeSwitch($switch[0]);
    }

    const SWITCH_IDS = ['keywordsorprompt2', 'gettyornormal2', 'keywordsortingenhance2'];

    // Tells assistive technology what a switch shows: a switch named after its second position,
    // checked in that position, and whether it is inert.
    function describeSwitch(element) {
        if (!element) return;
        element.setAttribute('aria-checked', String(element.classList.contains('checked')));
        element.setAttribute('aria-disabled', String(element.classList.contains('disabled')));
    }

    // A switch takes focus in the tab order, and Space or Enter acts as a click on it does.
    function makeSwitchOperable(element) {
        const labels = element.querySelectorAll('.switch-label');
        element.setAttribute('role', 'switch');
        element.tabIndex = 0;
        if (labels.length === 2) element.setAttribute('aria-label', labels[1].textContent);
        describeSwitch(element);
        element.addEventListener('keydown', (event) => {
            if ((event.key !== ' ' && event.key !== 'Enter') || event.altKey || event.ctrlKey || event.metaKey) return;
            event.preventDefault();
            if (!event.repeat) element.click();
        });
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

    // ---- One flow at a time ------------------------------------------------------------------
    // Wraps the handler of a control that starts a command flow. While a flow of the same name
    // runs, another call (the second click of a double click, a click on a button redrawn
    // meanwhile) does nothing. `flow` is a name, or a function of the handler's `this` and
    // arguments giving one (a row's file). The wrapper returns a promise of the flow's end.
    const runningFlows = new Set();

    window.oneFlowAtATime = function (flow, handler) {
        return function (...args) {
            const name = typeof flow === 'function' ? flow.apply(this, args) : flow;
            if (runningFlows.has(name)) return Promise.resolve(undefined);
            runningFlows.add(name);
            let outcome;
            try {
                outcome = Promise.resolve(handler.apply(this, args));
            } catch (error) {
                outcome = Promise.reject(error);
            }
            return outcome.finally(() => runningFlows.delete(name));
        };
    };

    // ---- Spoken status -----------------------------------------------------------------------
    // Polite live regions tell a screen reader what changes out of its sight. Progress is spoken
    // at most every ANNOUNCE_INTERVAL_MS (counted from the last text spoken), its latest text;
    // other texts go out at once.
    // WebKit tells assistive technology of an element added under an object it has already
    // reported (the page, a shown dialog), not of replaced text, and a modal layer hides
    // everything outside it. So each text comes as a fresh live region, added to the topmost
    // layer's dialog (else to the page), in place of the one before. Texts go out after the page's next rendering, which brings the
    // accessibility tree up to date: a layer closed in the same task as a text (the sign-in
    // panel after the balance) no longer takes it.
    const ANNOUNCE_INTERVAL_MS = 2000;
    let lastAnnounced = -Infinity;
    let pendingProgress = null;
    let progressTimer = 0;
    let waitingTexts = [];
    let speakScheduled = false;
    // The latest region added, and when: a layer that opens over it right away makes it inert
    // before the accessibility tree may have reported it (the balance after a batch, covered by
    // the summary box while the table reloads).
    let lastSpoken = null;
    const RECENT_ANNOUNCEMENT_MS = 1000;

    function announcementHost() {
        const layers = Array.from(document.body.children).filter((e) => isLayer(e) && isShown(e));
        if (layers.length === 0) return document.body;
        const top = layers[layers.length - 1];
        return top.matches('[aria-modal="true"]') ? top : top.querySelector('[aria-modal="true"]') || top;
    }

    function speakWaitingTexts() {
        speakScheduled = false;
        const text = waitingTexts.map((waiting) => waiting.text).join('. ');
        waitingTexts = [];
        if (text === '') return;
        for (const old of document.querySelectorAll('.page-announcement')) old.remove();
        const region = document.createElement('div');
        region.className = 'visually-hidden page-announcement';
        region.setAttribute('role', 'status');
        region.setAttribute('aria-live', 'polite');
        region.textContent = text;
        announcementHost().appendChild(region);
        lastSpoken = { text, region, at: performance.now() };
    }

    // A text said just before `layer` opened over it is said again inside the layer, so that it
    // is heard even where the layer hid it first (at worst, a screen reader reads it twice).
    function carryRecentAnnouncement(layer) {
        if (!lastSpoken || !lastSpoken.region.isConnected || layer.contains(lastSpoken.region)) return;
        if (performance.now() - lastSpoken.at > RECENT_ANNOUNCEMENT_MS) return;
        if (waitingTexts.some((waiting) => waiting.text === lastSpoken.text)) return;
        speak(lastSpoken.text, false);
    }

    // After the next rendering, or after a second where the page renders none (a hidden window),
    // with the texts that came meanwhile; a progress text still waiting gives way to a newer one.
    function speak(text, progress) {
        lastAnnounced = performance.now();
        if (progress) waitingTexts = waitingTexts.filter((waiting) => !waiting.progress);
        waitingTexts.push({ text, progress });
        if (speakScheduled) return;
        speakScheduled = true;
        let done = false;
        const once = () => {
            if (done) return;
            done = true;
            speakWaitingTexts();
        };
        const fallback = setTimeout(once, 1000);
        requestAnimationFrame(() => setTimeout(() => {
            clearTimeout(fallback);
            once();
        }, 0));
    }

    // `progress`: a progress text, throttled. `endsProgress`: the end of what progress was told
    // of (an import's end), which a progress text still waiting would only contradict.
    window.announce = function (text, { progress = false, endsProgress = false } = {}) {
        if (!progress) {
            if (endsProgress) {
                clearTimeout(progressTimer);
                progressTimer = 0;
                pendingProgress = null;
                waitingTexts = waitingTexts.filter((waiting) => !waiting.progress);
            }
            speak(text, false);
            return;
        }
        pendingProgress = text;
        if (progressTimer) return;
        const wait = lastAnnounced + ANNOUNCE_INTERVAL_MS - performance.now();
        progressTimer = setTimeout(() => {
            progressTimer = 0;
            if (pendingProgress !== null) speak(pendingProgress, true);
            pendingProgress = null;
        }, Math.max(0, wait));
    };

    // ---- Layers and keyboard focus -------------------------------------------------------
    // Whether the latest input came from the keyboard rather than the pointer.
    let lastInputByKey = false;
    document.addEventListener('keydown', () => { lastInputByKey = true; }, true);
    document.addEventListener('pointerdown', () => { lastInputByKey = false; }, true);

    // The overlays and the message box are layers over the page. While one is shown, everything
    // before the topmost in document order is inert (neither focusable nor clickable), Tab stays
    // inside the topmost, focus moves into a layer when it opens and goes back where it was when
    // it closes. Redraws keep focus on the control that had it, or on its replacement.

    const LAYER_SELECTOR = '.panelmask, #custom-message-box-overlay';
    const FOCUSABLE_SELECTOR = 'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]';

    function isLayer(element) {
        return element.nodeType === 1 && element.matches(LAYER_SELECTOR);
    }

    function isShown(element) {
        return element.isConnected && getComputedStyle(element).display !== 'none';
    }

    function isFocusable(element) {
        return element.isConnected && !element.disabled && element.tabIndex >= 0 && !element.closest('[inert]') &&
            element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
    }

    function focusablesIn(root) {
        return Array.from(root.querySelectorAll(FOCUSABLE_SELECTOR)).filter(isFocusable);
    }

    // What identifies a control across a redraw: the element, its id and its table row's file.
    function focusKey(element) {
        if (!element || element === document.body || element === document.documentElement) return null;
        const row = element.closest('tr.iptcitem');
        // An entry of the user menu is reached through the menu's button once the menu is closed.
        const owner = element.closest('#myDropdown') ? document.getElementById('myDropdownBtn') : null;
        return {
            element,
            id: element.id,
            filepath: row ? row.getAttribute('data-filepath') : null,
            index: row ? row.getAttribute('data-index') : null,
            owner
        };
    }

    // The control of a key, or what replaced it: the same id, in the row of the same file (else
    // at the same place on the page); null when nothing focusable is left.
    function resolveKey(key) {
        if (!key) return null;
        if (isFocusable(key.element)) return key.element;
        if (key.owner && isFocusable(key.owner)) return key.owner;
        if (!key.id) return null;
        const sameId = Array.from(document.querySelectorAll('[id="' + CSS.escape(key.id) + '"]')).filter(isFocusable);
        if (key.filepath === null) return sameId[0] || null;
        const rowOf = (element) => element.closest('tr.iptcitem');
        return sameId.find((e) => rowOf(e) && rowOf(e).getAttribute('data-filepath') === key.filepath) ||
            sameId.find((e) => rowOf(e) && rowOf(e).getAttribute('data-index') === key.index) || null;
    }

    // Moves focus without the engine's own scrolling, then brings the control into view with room
    // for its ring (the style sheet's scroll margin), in the window and in a layer that scrolls.
    // WebKitGTK leaves :focus-visible off for focus that a script moves once the pointer has been
    // used, so the page says itself when the keyboard moved focus.
    function focusControl(element) {
        if (!element) return;
        element.focus(lastInputByKey ? { preventScroll: true, focusVisible: true } : { preventScroll: true });
        if (document.activeElement === element) element.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }

    // No control holds focus: none at all, or one that can no longer hold it (hidden, disabled,
    // inert or removed), which keys would not reach.
    function focusLost() {
        const active = document.activeElement;
        return !active || active === document.body || !isFocusable(active);
    }

    // Where focus goes when nothing else claims it: the first control of the main view.
    function firstMainControl() {
        for (const child of Array.from(document.body.children)) {
            if (isLayer(child) || child.tagName === 'SCRIPT' || child.tagName === 'STYLE') continue;
            const controls = focusablesIn(child);
            if (controls.length > 0) return controls[0];
        }
        return null;
    }

    // Call before `container`'s content is replaced; the returned function, called after, puts
    // focus back on the replacement of the control inside it that had focus.
    function keepFocusIn(container) {
        const active = document.activeElement;
        const key = container && active && container.contains(active) ? focusKey(active) : null;
        return function () {
            if (key && focusLost()) focusControl(resolveKey(key));
        };
    }

    // Controls holding focus for a busy one, with the key of that one: a layer opened meanwhile
    // gives focus back to the busy control, not to its stand-in.
    const standInFor = new WeakMap();

    // The control that last had focus: a control that went disabled while busy (a row's
    // Generate, "Login") loses focus, and is still where focus belongs afterwards.
    let lastFocus = null;
    // The shown layers, bottom first, each with the key of where focus goes back when it closes.
    let openLayers = [];

    function topLayer() {
        return openLayers.length > 0 ? openLayers[openLayers.length - 1].layer : null;
    }

    function focusInto(layer) {
        if (layer.contains(document.activeElement)) return;
        const primary = layer.querySelector('.cmb-btn-primary');
        focusControl(primary && isFocusable(primary) ? primary : focusablesIn(layer)[0]);
    }

    // A control that is still busy (disabled) gets focus back once it is enabled again, unless
    // focus has gone elsewhere meanwhile.
    let enabledWatch = null;
    function focusWhenEnabled(element) {
        if (enabledWatch) enabledWatch.disconnect();
        enabledWatch = new MutationObserver(() => {
            if (element.disabled) return;
            enabledWatch.disconnect();
            enabledWatch = null;
            if (focusLost() && isFocusable(element)) focusControl(element);
        });
        enabledWatch.observe(element, { attributes: true, attributeFilter: ['disabled'] });
    }

    function updateLayers() {
        const shown = Array.from(document.body.children).filter((e) => isLayer(e) && isShown(e));
        let closedKey = null;
        const closed = openLayers.filter((entry) => !shown.includes(entry.layer));
        if (closed.length > 0) closedKey = closed[closed.length - 1].returnTo;
        openLayers = openLayers.filter((entry) => shown.includes(entry.layer));
        const opened = shown.filter((layer) => !openLayers.some((entry) => entry.layer === layer));
        for (const layer of opened) {
            const active = document.activeElement;
            let returnTo = null;
            if (active && active !== document.body && active.isConnected && !active.closest(LAYER_SELECTOR)) {
                returnTo = standInFor.get(active) || focusKey(active);
            } else if (closedKey) {
                returnTo = closedKey;  // a box that replaced another one returns where that one would
            } else if (lastFocus && lastFocus.element.isConnected && !layer.contains(lastFocus.element)) {
                returnTo = lastFocus;
            }
            openLayers.push({ layer, returnTo });
        }
        openLayers.sort((a, b) => shown.indexOf(a.layer) - shown.indexOf(b.layer));

        const top = topLayer();
        let behind = top !== null;
        for (const child of Array.from(document.body.children)) {
            if (child === top) behind = false;
            if (child.tagName === 'SCRIPT' || child.tagName === 'STYLE') continue;
            if (child.inert !== behind) child.inert = behind;
        }

        if (opened.length > 0 && opened.includes(top)) {
            carryRecentAnnouncement(top);
            focusInto(top);
        } else if (closed.length > 0) {
            const target = resolveKey(closedKey);
            const busy = closedKey && closedKey.element.isConnected && closedKey.element.disabled ? closedKey.element : null;
            if (target && (!top || top.contains(target))) focusControl(target);
            else if (busy && (!top || top.contains(busy))) focusWhenEnabled(busy);
            else if (top) focusInto(top);
            // The last layer went and nothing in the view is where focus came from (the sign-in
            // panel of a fresh start): the keyboard starts at the view's first control.
            else if (focusLost()) focusControl(firstMainControl());
        }
    }

    // Escape closes the topmost layer as its own close button does; a disabled close button (a
    // batch running) refuses it. The message box answers Escape itself.
    const ESCAPE_CLOSERS = {
        single_image_edit_panel: '#single_image_edit_panel_close_01, #single_image_edit_panel_close_2',
        export2sheet_panel: '#export2sheet_close',
        batch_result_panel: '#closebatchpanel',
        rename: '#rename_back'
    };

    function closeTopLayerOnEscape(event) {
        if (event.key !== 'Escape' || event.altKey || event.ctrlKey || event.metaKey) return;
        const shown = Array.from(document.body.children).filter((e) => isLayer(e) && isShown(e));
        const top = shown[shown.length - 1];
        if (!top || !Object.prototype.hasOwnProperty.call(ESCAPE_CLOSERS, top.id)) return;
        if (top.id === 'batch_result_panel' && window._isBatchProcessing) return;
        const closer = Array.from(top.querySelectorAll(ESCAPE_CLOSERS[top.id])).find(isFocusable);
        if (!closer) return;
        event.preventDefault();
        closer.click();
    }

    // WebKitGTK hands Shift+Tab to the page with the key "Unidentified": Tab is known by its code too.
    function isTabKey(event) {
        return event.key === 'Tab' || event.code === 'Tab';
    }

    // Tab and Shift+Tab cycle through the controls of the topmost layer, or of the main view, in
    // document order. The page moves focus itself: an engine's own order may skip links, and
    // WebKit leaves the page after the last control (or after a control that was hidden while
    // focused, such as "Login"), handing focus to the window, which has nothing else to give it
    // to: the page would then hear no key until a click.
    function keepTabInside(event) {
        if (!isTabKey(event) || event.altKey || event.ctrlKey || event.metaKey) return;
        const top = topLayer();
        event.preventDefault();
        const controls = focusablesIn(top || document.body);
        if (controls.length === 0) return;
        const at = controls.indexOf(document.activeElement);
        let next;
        if (at === -1) next = event.shiftKey ? controls.length - 1 : 0;
        else next = (at + (event.shiftKey ? controls.length - 1 : 1)) % controls.length;
        focusControl(controls[next]);
    }

    function watchLayers() {
        const observer = new MutationObserver(updateLayers);
        // The overlays show and hide through their style; the message box comes and goes as a child.
        observer.observe(document.body, { childList: true });
        for (const layer of document.querySelectorAll('.panelmask')) {
            observer.observe(layer, { attributes: true, attributeFilter: ['style', 'class'] });
        }
        document.addEventListener('keydown', keepTabInside, true);
        // Before the message box's own listener: a box over a layer takes Escape for itself.
        document.addEventListener('keydown', closeTopLayerOnEscape, true);
        document.addEventListener('focusin', (event) => {
            lastFocus = focusKey(event.target);
        });
        updateLayers();
    }

    window.keepFocusIn = keepFocusIn;
    window.focusKey = focusKey;
    window.refocus = function (key) {
        if (key && focusLost()) focusControl(resolveKey(key));
    };
    // A flow that disables or hides the control holding focus names the control that acts next.
    window.focusIfLost = function (element) {
        if (element && focusLost() && isFocusable(element)) focusControl(element);
    };
    // `standIn` holds focus while the control of `key` is busy; call the returned function when
    // that control is ready again: focus goes back to it (or its redrawn self) from the stand-in.
    // Null when the stand-in cannot take focus.
    window.lendFocus = function (standIn, key) {
        if (!standIn || !key || !focusLost() || !isFocusable(standIn)) return null;
        standInFor.set(standIn, key);
        focusControl(standIn);
        return function () {
            standInFor.delete(standIn);
            if (document.activeElement === standIn) standIn.blur();
            if (focusLost()) focusControl(resolveKey(key));
        };
    };
    // The start-up cover is shown from the first paint: the page behind it is inert at once.
    watchLayers();

    // ---- User menu ------------------------------------------------------------------------
    // Its button toggles it; a click elsewhere, Escape and focus leaving it close it, so the menu
    // never hangs over the control that has focus. Entries without a link take focus and act on
    // Enter and Space as on a click.
    function setUpUserMenu() {
        const button = document.getElementById('myDropdownBtn');
        const menu = document.getElementById('myDropdown');
        const box = button.closest('.user-name');
        const isOpen = () => getComputedStyle(menu).display !== 'none';
        const show = (open) => {
            $(menu).toggle(open);
            button.setAttribute('aria-expanded', String(open));
        };
        button.setAttribute('aria-haspopup', 'true');
        button.setAttribute('aria-expanded', 'false');
        for (const entry of menu.querySelectorAll('a[id]:not([href])')) {
            entry.tabIndex = 0;
            entry.setAttribute('role', 'button');
            entry.addEventListener('keydown', (event) => {
                if ((event.key !== 'Enter' && event.key !== ' ') || event.altKey || event.ctrlKey || event.metaKey) return;
                event.preventDefault();
                entry.click();
            });
        }
        button.addEventListener('click', (event) => {
            event.stopPropagation();
            show(!isOpen());
        });
        document.addEventListener('click', (event) => {
            if (!menu.contains(event.target)) show(false);
        });
        box.addEventListener('keydown', (event) => {
            if (event.key !== 'Escape' || !isOpen()) return;
            event.preventDefault();
            const inMenu = menu.contains(document.activeElement);
            show(false);
            if (inMenu) focusControl(button);
        });
        box.addEventListener('focusout', (event) => {
            if (event.relatedTarget && box.contains(event.relatedTarget)) return;
            // Focus leaving the window (a native dialog) comes back to the same control.
            if (!event.relatedTarget && !document.hasFocus()) return;
            if (isOpen()) show(false);
        });
    }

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
        setUpUserMenu();
        SWITCH_IDS.forEach((id) => makeSwitchOperable(document.getElementById(id)));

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
