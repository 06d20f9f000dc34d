// Edit dialog: shows one image's generated text beside its preview; title, description,
// keywords and (normal layout) the two categories are saved into the file and the
// catalogue through save_single_image. Prompt results are shown without saving.
(function () {
    'use strict';

    const api = window.electronAPI;
    const PREFIX = '#single_image_edit_panel_';
    const HIDDEN_FIELDS = [PREFIX + 'method', '#single_filepath', '#single_filename', PREFIX + 'index'];

    // Lengths in UTF-16 code units, as the rows and the CSV panel count them.
    const codeUnits = (text) => text.length;
    const textOf = (value) => (typeof value === 'string' ? value : '');
    const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key) &&
        object[key] !== undefined && object[key] !== null;
    const isFlag = (value, expected) => Number(value) === expected;

    function showBox(title, message, kind, helpLink) {
        return api.dialogshowMessageBox(title, message, kind, ['OK'], helpLink);
    }

    function keywordPanel() {
        return $('#single_image_edit_panel .panel-content[data-iskeywords="1"]');
    }

    function promptPanel() {
        return $('#single_image_edit_panel .panel-content[data-iskeywords="0"]');
    }

    function categoryPair() {
        return $('#single_image_edit_panel .input-group-two-columns[data-isgetty="0"]');
    }

    // The marker's value under `preferred`, else under `other`.
    function either(marker, preferred, other) {
        if (has(marker, preferred)) return marker[preferred];
        if (has(marker, other)) return marker[other];
        return undefined;
    }

    // Keyword text as typed: the number of comma-separated parts that are not blank.
    function liveKeywordCount(text) {
        return text.split(',').filter((part) => part.trim() !== '').length;
    }

    // Grows a text area with its text up to the style sheet's maximum, from where it scrolls. A
    // height the getty layout sets stays as it is.
    function fitToText(area) {
        if (area.dataset.fixedHeight === 'true') return;
        area.style.height = 'auto';
        const style = getComputedStyle(area);
        const borders = parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
        area.style.height = (area.scrollHeight + borders) + 'px';
    }

    function fitAllToText() {
        document.querySelectorAll('#single_image_edit_panel textarea').forEach(fitToText);
    }

    // Marks a text area's height as set by the layout (`height`) or by its text (null).
    function setLayoutHeight(id, height) {
        const area = document.getElementById(id.slice(1));
        area.dataset.fixedHeight = height === null ? 'false' : 'true';
        area.style.maxHeight = height === null ? '' : 'none';
        area.style.height = height === null ? '' : height;
    }

    function updateCounters() {
        $(PREFIX + 'title_en_length').text(codeUnits(String($(PREFIX + 'title_en').val())));
        $(PREFIX + 'description_en_length').text(codeUnits(String($(PREFIX + 'description_en').val())));
        $(PREFIX + 'keywords_en_length').text(liveKeywordCount(String($(PREFIX + 'keywords_en').val())));
    }

    function fillKeywordPanel(marker) {
        const title = textOf(either(marker, 'title_en', 'title'));
        const description = textOf(either(marker, 'description_en', 'description'));
        const keywords = either(marker, 'keywords_en', 'keywords');
        let keywordText = '';
        let keywordCount = 0;
        if (Array.isArray(keywords)) {
            keywordText = keywords.join(',');
            keywordCount = keywords.length;
        } else if (typeof keywords === 'string') {
            keywordText = keywords;
            keywordCount = keywords === '' ? 0 : keywords.split(',').length;
        }
        $(PREFIX + 'title_en').val(title);
        $(PREFIX + 'description_en').val(description);
        $(PREFIX + 'keywords_en').val(keywordText);
        $(PREFIX + 'title_en_length').text(codeUnits(title));
        $(PREFIX + 'description_en_length').text(codeUnits(description));
        $(PREFIX + 'keywords_en_length').text(keywordCount);
    }

    // Shows a category: "None" when the marker has none, no option for a name outside the list.
    function selectCategory(id, value) {
        const select = document.getElementById(id);
        if (!select) return;
        if (value === undefined || value === null || value === '') {
            select.selectedIndex = 0;
            return;
        }
        const position = Array.from(select.options).findIndex((option) => option.value === String(value));
        select.selectedIndex = position > 0 ? position : -1;
    }

    // The shown category, or null for "None" and for no option.
    function chosenCategory(id) {
        const select = document.getElementById(id);
        if (!select || select.selectedIndex < 0) return null;
        const value = select.options[select.selectedIndex].value;
        return value === '' ? null : value;
    }

    function showPreview(previewId, filePath) {
        const image = document.createElement('img');
        image.src = window.convertFilePath(filePath);
        image.alt = 'Preview';
        image.style.maxWidth = '50vw';
        image.style.maxHeight = '100vh';
        $('#' + previewId).empty().append(image);
    }

    function aspectSuffix(item) {
        const width = item.imagewidth;
        const height = item.imageheight;
        if (width === undefined || width === null || height === undefined || height === null) return '';
        return ' --ar ' + width + ':' + height;
    }

    async function openEditor(event) {
        event.stopPropagation();
        const row = $(this).closest('tr.iptcitem');
        $('#iptcList tr.iptcitem').css('color', '');
        row.css('color', 'red');
        if (row.attr('data-isdone') !== 'true') {
            showBox('Notice', 'No keywords yet, please get keywords first', 'warning');
            return;
        }
        const index = row.attr('data-index');
        const filePath = row.attr('data-filepath');
        const fileName = row.attr('data-filename');
        const item = await api.getdatatoedit(filePath);
        if (item === null || typeof item !== 'object' || Object.keys(item).length === 0 || item.error === true) {
            showBox('Notice', 'Cannot get file data, please retry', 'warning');
            return;
        }
        let marker;
        try {
            marker = JSON.parse(item.usercomment);
        } catch (error) {
            marker = {};
        }
        if (marker === null || typeof marker !== 'object' || Array.isArray(marker)) marker = {};

        $(PREFIX + 'method').val(String(item.method === null || item.method === undefined ? 0 : item.method));
        $('#single_filepath').val(filePath);
        $('#single_filename').val(fileName);
        $(PREFIX + 'index').val(index);

        let previewId = 'single_image_edit_panel_preview';
        if (isFlag(item.iskeywords, 1) && isFlag(item.isgetty, 0)) {
            categoryPair().show();
            keywordPanel().show();
            promptPanel().hide();
            setLayoutHeight(PREFIX + 'description_en', null);
            setLayoutHeight(PREFIX + 'keywords_en', null);
            fillKeywordPanel(marker);
            selectCategory('single_image_edit_panel_Adobe_category', marker.adobe_category);
            selectCategory('single_image_edit_panel_Shutterstock_category', marker.shutterstock_category);
        } else if (isFlag(item.isgetty, 1)) {
            keywordPanel().show();
            categoryPair().hide();
            promptPanel().hide();
            fillKeywordPanel(marker);
            setLayoutHeight(PREFIX + 'description_en', '20vh');
            setLayoutHeight(PREFIX + 'keywords_en', '45vh');
        } else if (isFlag(item.iskeywords, 0)) {
            keywordPanel().hide();
            promptPanel().show();
            const suffix = aspectSuffix(item);
            for (let i = 1; i <= 5; i += 1) {
                $(PREFIX + 'prompt' + i).val(textOf(marker['prompt' + i]) + suffix);
            }
            previewId = 'single_image_edit_panel_preview_2';
        }
        showPreview(previewId, filePath);
        $('#single_image_edit_panel').show();
        // Heights are measured once the dialog is laid out.
        fitAllToText();
        $('body').css('overflow', 'hidden');
    }

    // Keyword text to list: full-width commas count as commas, parts trimmed, empty parts dropped.
    function cleanKeywords(text) {
        return text.replace(/\uFF0C/g, ',').split(',').map((part) => part.trim()).filter((part) => part !== '');
    }

    // The save payload; normal for codes 0 and 3, getty for 1 and 4 (each with its own code).
    function savePayload(method) {
        const getty = method === 1 || method === 4;
        const title = String($(PREFIX + 'title_en').val());
        const description = String($(PREFIX + 'description_en').val());
        const keywords = cleanKeywords(String($(PREFIX + 'keywords_en').val()));
        const marker = { termforgebox: 'Vornak', title, description, keywords };
        let categories = {};
        if (!getty) {
            categories = {
                shutterstock_category: chosenCategory('single_image_edit_panel_Shutterstock_category'),
                adobe_category: chosenCategory('single_image_edit_panel_Adobe_category')
            };
            Object.assign(marker, categories);
        }
        Object.assign(marker, { isdone: 1, iskeywords: 1, isgetty: getty ? 1 : 0, method });
        return Object.assign({
            usercomment: JSON.stringify(marker),
            isdone: 1,
            iskeywords: 1,
            isgetty: getty ? 1 : 0,
            method,
            termforgebox: 'Vornak',
            title,
            description,
            keywords
        }, categories);
    }

    // The two texts a failed save is shown with.
    function failureTexts(reply) {
        if (typeof reply === 'string') return { first: reply, second: reply };
        if (reply === null || typeof reply !== 'object') return { first: String(reply), second: '' };
        const text = (value) => (value === undefined || value === null ? null : String(value));
        const first = text(reply.writefile) ?? (typeof reply.message === 'string' ? reply.message : null) ??
            JSON.stringify(reply);
        // The adapter's failure object carries the flag true under `error`, not a text.
        const second = (typeof reply.error === 'string' ? reply.error : null) ?? text(reply.writefile) ?? '';
        return { first, second };
    }

    async function saveEditor() {
        const methodText = String($(PREFIX + 'method').val());
        const method = parseInt(methodText, 10);
        const filePath = String($('#single_filepath').val());
        if (![0, 1, 3, 4].includes(method)) return;
        const reply = await api.savesingleimage(methodText, filePath, savePayload(method));
        if (reply !== null && typeof reply === 'object' && reply.writefile === 'success') {
            const row = Array.from(document.querySelectorAll('#iptcList tr.iptcitem'))
                .find((candidate) => candidate.getAttribute('data-filepath') === filePath);
            if (row) await window.redrawRowFromCatalogue(filePath);
            await window.getbalance();
            return;
        }
        const { first, second } = failureTexts(reply);
        if (window.isWritePermissionFailure(first, second)) {
            showBox('Write Permission Error', 'Failed to save file.\n' + first + '\n' + second +
                '\n\nClick the link below to view the solution.', 'warning', window.WRITE_PERMISSION_HELP);
        } else {
            showBox('Save Failed', 'Save failed, please retry.\n' + first, 'warning');
        }
    }

    function closeEditor() {
        for (const id of HIDDEN_FIELDS) $(id).val('');
        $('body').css('overflow', '');
        $('#single_image_edit_panel').hide();
    }

    $(function () {
        $('.container').on('click', '#detailmodify', function (event) {
            openEditor.call(this, event).catch((error) => console.error('Edit error:', error));
        });
        const saveOnce = window.oneFlowAtATime('save', saveEditor);
        $(PREFIX + 'save').on('click', () => {
            saveOnce().catch((error) => console.error('Save error:', error));
        });
        $(PREFIX + 'close_01').on('click', closeEditor);
        $(PREFIX + 'close_2').on('click', closeEditor);
        $([PREFIX + 'title_en', PREFIX + 'description_en', PREFIX + 'keywords_en'].join(', ')).on('input', updateCounters);
        $('#single_image_edit_panel').on('input', 'textarea', function () {
            fitToText(this);
        });
        $(window).on('resize', () => {
            if ($('#single_image_edit_panel').is(':visible')) fitAllToText();
        });
        console.log('[DEBUG] editModalUi: ready');
    });
})();
