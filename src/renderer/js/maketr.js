// Table rows: the four row builders and the rule that picks one for a catalogue row.
// Every value taken from a row is escaped before it goes into the markup; lengths and
// counts are taken from the unescaped texts.
(function () {
    'use strict';

    function escapeMarkup(value) {
        return String(value === undefined || value === null ? '' : value)
            .replace(/&/g, '&amp;')
            .replace(/</g, '&lt;')
            .replace(/>/g, '&gt;')
            .replace(/"/g, '&quot;')
            .replace(/'/g, '&#39;');
    }

    const text = (value) => (value === undefined || value === null ? '' : String(value));
    const flag = (value) => Number(value);
    const keywordCount = (keywords) => (keywords === '' ? 0 : keywords.split(',').length);

    function checkMark() {
        return typeof window.checkedsvg === 'function' ? window.checkedsvg() : '';
    }

    // The selection box in its two forms; selectionUi redraws it in place on a toggle. The box,
    // not its cell, is the check box for the keyboard and screen readers (WebKit keeps a table
    // cell's own role): it takes focus and Space toggles it.
    function selectionBox(selected, name) {
        const fill = selected ? ' style="background-color: #028BBF;"' : '';
        return `<div id="tdcheckboxdiv" class="tdcheckboxdiv" tabindex="0" role="checkbox" aria-checked="${selected}" ` +
            `aria-label="Select ${name}"${fill}>${selected ? checkMark() : ''}</div>`;
    }

    function previewSource(filepath) {
        return typeof window.convertFilePath === 'function' ? window.convertFilePath(filepath) : filepath;
    }

    function textBox(cellId, boxId, tooltip, content, hidden) {
        const box = hidden
            ? `<div id="${boxId}" style="display: none;"></div>`
            : `<div id="${boxId}">${content}</div>`;
        return `<td id="${cellId}" title="${tooltip}">${box}</td>`;
    }

    function labelled(label, fullText, count) {
        return `<p class="noclick" title="${escapeMarkup(fullText)}">${escapeMarkup(label)}</p>` +
            `<p class="noclick">${count}</p>`;
    }

    // kind: 'normal', 'getty', 'prompt' or 'empty'.
    function buildRow(kind, index, item) {
        item = item || {};
        const file = text(item.file);
        const filepath = text(item.filepath);
        const selected = flag(item.isselected) === 1;
        const done = item.isdone === true || flag(item.isdone) === 1;
        const path = escapeMarkup(filepath);
        const name = escapeMarkup(file);

        let texts;
        if (kind === 'prompt') {
            texts = '<td id="prompt" colspan="3" style="text-align: center; font-size: 1.2em;">Prompt generated</td>';
        } else if (kind === 'empty') {
            texts = textBox('tdtitle', 'tdtitlediv', 'Only displayed in image title', '', true) +
                textBox('tddescription', 'tddescriptiondiv', 'Only displayed in image description', '', true) +
                textBox('tdkeywords', 'tdkeywordsdiv', 'Only displayed in image keywords', '', true);
        } else {
            const prefix = kind === 'getty' ? 'Getty ' : '';
            const title = text(item.title);
            const description = text(item.description);
            const keywords = text(item.keywords);
            texts = textBox('tdtitle', 'tdtitlediv', 'Only displayed in image title',
                labelled(prefix + 'Title', title, title.length + ' letters'), false) +
                textBox('tddescription', 'tddescriptiondiv', 'Only displayed in image description',
                    labelled(prefix + 'Description', description, description.length + ' letters'), false) +
                textBox('tdkeywords', 'tdkeywordsdiv', 'Only displayed in image keywords',
                    labelled(prefix + 'Keywords', keywords, keywordCount(keywords) + ' words'), false);
        }

        return `<tr class="iptcitem" data-index="${escapeMarkup(index)}" data-selected="${selected}" ` +
            `data-isdone="${done}" filename="${escapeMarkup(file)}" data-filename="${escapeMarkup(file)}" ` +
            `data-filepath="${path}">` +
            `<td id="tdcheckbox">${selectionBox(selected, name)}</td>` +
            '<td id="preview" style="width: 64px; text-align: center; vertical-align: middle;">' +
            `<img src="${escapeMarkup(previewSource(filepath))}" alt="Preview of ${name}" ` +
            'style="max-width: 56px; max-height: 56px; object-fit: contain;"></td>' +
            `<td id="tdfilename" title="${escapeMarkup(file)}"><div class="filename-text">${escapeMarkup(file)}</div></td>` +
            `<td id="tdfiletype">${escapeMarkup(text(item.filetype))}</td>` +
            '<td id="errorinfo" colspan="3" style="display: none; text-align: center;"></td>' +
            texts +
            '<td id="tdgetkeywords"><div class="button-grid">' +
            `<button id="get-keywords" class="modifybutton" data-filepath="${path}" aria-label="Generate ${name}" ` +
            'title="Get keywords for this file, note that it will deduct credits" ' +
            'style="background-color: #FFE9CA; color: #DE811F;">Generate</button>' +
            `<button id="detailmodify" class="modifybutton" data-filepath="${path}" aria-label="Edit ${name}" ` +
            'title="Edit file details" ' +
            'style="background-color: #D7E8EF; color: #028BBF;">Edit</button>' +
            '</div></td></tr>';
    }

    // The builder for a row by its flags; a row whose flags fit no builder is drawn empty.
    function chooseRowBuilder(item) {
        const isdone = flag(item && item.isdone);
        const iskeywords = flag(item && item.iskeywords);
        const isgetty = flag(item && item.isgetty);
        if (isdone === 0) return window.makeemptytr;
        if (iskeywords === 0 && isdone === 1) return window.makeprompttr;
        if (iskeywords === 1 && isdone === 1 && isgetty === 0) return window.makenormaltr;
        if (iskeywords === 1 && isdone === 1 && isgetty === 1) return window.makegettytr;
        return window.makeemptytr;
    }

    // Published at once, not only in the ready handler, so a drawing started early finds them.
    function publish() {
        window.makenormaltr = async (index, item) => buildRow('normal', index, item);
        window.makegettytr = async (index, item) => buildRow('getty', index, item);
        window.makeprompttr = async (index, item) => buildRow('prompt', index, item);
        window.makeemptytr = async (index, item) => buildRow('empty', index, item);
        window.chooseRowBuilder = chooseRowBuilder;
        window.escapeMarkup = escapeMarkup;
    }
    publish();
    $(function () {
        publish();
        console.log('[DEBUG] maketr: ready');
    });
})();
