// CSV export panel: builds the row objects of the five layouts from the marker that
// generation wrote into each done file, and hands them to save_csv. Every key of a
// layout is present in every row object, so the writer's columns never depend on which
// values the first file happens to carry.
(function () {
    'use strict';

    const api = window.electronAPI;

    const ADOBE_CATEGORIES = ['Animals', 'Buildings and Architecture', 'Business', 'Drinks',
        'The Environment', 'States of Mind', 'Food', 'Graphic Resources', 'Hobbies and Leisure',
        'Industry', 'Landscapes', 'Lifestyle', 'People', 'Plants and Flowers', 'Culture and Religion',
        'Science', 'Social Issues', 'Sports', 'Technology', 'Transport', 'Travel'];
    const ADOBE_DEFAULT_CATEGORY = 8;
    const SHORT_TEXT_LIMIT = 200;

    const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key) &&
        object[key] !== undefined && object[key] !== null;

    // A list joined with ","; any other value as its text; missing as "".
    function joined(value) {
        if (value === undefined || value === null) return '';
        if (Array.isArray(value)) return value.join(',');
        return String(value);
    }

    const textOf = (value) => (value === undefined || value === null ? '' : String(value));

    function adobeCategoryNumber(category) {
        const position = ADOBE_CATEGORIES.indexOf(category);
        return position === -1 ? ADOBE_DEFAULT_CATEGORY : position + 1;
    }

    // The description when it is short enough for the agency's field, else the title.
    function shortText(marker) {
        const description = textOf(marker.description_en);
        return description.length <= SHORT_TEXT_LIMIT ? description : textOf(marker.title_en);
    }

    const fallback = (marker, preferred, other) => (has(marker, preferred) ? marker[preferred] : marker[other]);

    function aspectSuffix(row) {
        const width = parseInt(row.imagewidth, 10);
        const height = parseInt(row.imageheight, 10);
        if (!Number.isFinite(width) || !Number.isFinite(height)) return '';
        return ' --ar ' + width + ':' + height;
    }

    // Row objects of one file for each layout.
    const LAYOUT_ROWS = {
        Vornak_all: (row, marker) => [{
            adobe_category: joined(marker.adobe_category),
            description: textOf(marker.description_en),
            filename: textOf(row.file),
            keywords: joined(marker.keywords_en),
            shutterstock_category: joined(marker.shutterstock_category),
            title: textOf(marker.title_en)
        }],
        AdobeStock: (row, marker) => [{
            Category: adobeCategoryNumber(marker.adobe_category),
            Filename: textOf(row.file),
            Keywords: joined(marker.keywords_en),
            Releases: '',
            Title: shortText(marker)
        }],
        ShutterStock: (row, marker) => [{
            Categories: joined(marker.shutterstock_category),
            Description: shortText(marker),
            Editorial: 'no',
            Filename: textOf(row.file),
            Keywords: '"' + joined(marker.keywords_en) + '"',
            'Mature content': 'no',
            illustration: 'no'
        }],
        Getty: (row, marker) => [{
            'brief code': '',
            country: '',
            'created date': '',
            description: textOf(fallback(marker, 'description_en', 'description')),
            'file name': textOf(row.file),
            keywords: joined(fallback(marker, 'keywords_en', 'keywords')),
            title: textOf(fallback(marker, 'title_en', 'title'))
        }],
        Prompt: (row, marker) => [1, 2, 3, 4, 5].map((i) => {
            const prompt = textOf(marker['prompt' + i]);
            return { MJ_prompt: prompt + aspectSuffix(row), 'file name': textOf(row.file), prompt };
        })
    };

    // [button id, method group, stock name]
    const EXPORTS = [
        ['export2sheet_all', 0, 'Vornak_all'],
        ['export2adobe_csv', 0, 'AdobeStock'],
        ['export2shutterstock_csv', 0, 'ShutterStock'],
        ['export2getty', 1, 'Getty'],
        ['export2prompt', 2, 'Prompt']
    ];

    function rowObjects(rows, stockname) {
        const build = LAYOUT_ROWS[stockname];
        const objects = [];
        for (const row of Array.isArray(rows) ? rows : []) {
            let marker;
            try {
                marker = JSON.parse(row.usercomment);
                if (marker === null || typeof marker !== 'object' || Array.isArray(marker)) {
                    throw new Error('the marker is not a JSON object');
                }
            } catch (error) {
                console.error('JSON parse error:', error);
                continue;
            }
            objects.push(...build(row, marker));
        }
        return objects;
    }

    async function exportLayout(methodGroup, stockname) {
        const rows = await api.getfiledatatoexport(methodGroup);
        const objects = rowObjects(rows && rows.error ? [] : rows, stockname);
        const reply = await api.savecsv(objects, stockname);
        if (reply && reply.error === true) {
            await api.dialogshowMessageBox('Error', 'Error exporting CSV: ' + reply.message, 'error', ['OK']);
        }
    }

    $(function () {
        $('#export2sheet').on('click', () => $('#export2sheet_panel').show());
        $('#export2sheet_close').on('click', () => {
            $('#unselectall').trigger('click');
            $('#export2sheet_panel').hide();
        });
        // One export at a time: a second click would queue a second save dialog and file.
        const exportOnce = window.oneFlowAtATime('export', exportLayout);
        for (const [id, methodGroup, stockname] of EXPORTS) {
            $('#' + id).on('click', () => exportOnce(methodGroup, stockname));
        }
        console.log('[DEBUG] exportUi: ready');
    });
})();
