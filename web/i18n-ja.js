// Japanese texts of the page, derived from the English ones: an exact table first, then whole-text rules.
// A classic script loaded before app.js; it publishes KestrovaJapanese.
(function (global) {
    "use strict";

    var EXACT = Object.freeze({
        "About Kestrova": "Kestrova について",
        "Add folder to library": "フォルダーをライブラリに追加",
        "Adjust height": "高さを調整",
        "Analyze": "分析",
        "Appearance": "外観",
        "At least": "最低",
        "Brenno": "ブレンノ",
        "By name": "名前順",
        "By rating": "評価順",
        "Cancel": "キャンセル",
        "Captured · Newest": "撮影日 · 新しい順",
        "Captured · Oldest": "撮影日 · 古い順",
        "Choose a theme": "テーマを選択",
        "Clear and light like the system": "システムのように明るくすっきり",
        "Clear filter": "フィルターを解除",
        "Clear rating": "評価を削除",
        "Clear rating (key 0)": "評価を削除 (キー 0)",
        "Clear rating filter": "評価フィルターを解除",
        "Clear search": "検索をクリア",
        "Close": "閉じる",
        "Collapse all folders": "すべてのフォルダーを折りたたむ",
        "Created · Newest": "作成日 · 新しい順",
        "Created · Oldest": "作成日 · 古い順",
        "Default profile": "標準プロファイル",
        "Done": "完了",
        "Drag navigation left or right": "ナビゲーションを左右にドラッグ",
        "Drag to move": "ドラッグして移動",
        "Filter by minimum rating": "最低評価で絞り込む",
        "Folder": "フォルダー",
        "Folder tree": "フォルダー構成",
        "Folders": "フォルダー",
        "Image analysis": "画像分析",
        "Import": "インポート",
        "Import pictures": "画像をインポート",
        "Kestrova must run inside its desktop application. In a plain browser the library and commands are unavailable.":
            "Kestrova はデスクトップアプリ内で実行する必要があります。通常のブラウザーではライブラリとコマンドを利用できません。",
        "Language": "言語",
        "Library": "ライブラリ",
        "Light marble, fine veins": "明るい大理石と繊細な模様",
        "Live preview": "ライブプレビュー",
        "Map": "地図",
        "Marble · Light": "マーブル · ライト",
        "Modified · Newest": "変更日 · 新しい順",
        "Modified · Oldest": "変更日 · 古い順",
        "Moss green on dark wood": "濃い木目に苔の緑",
        "Moss · Wood": "苔 · 木",
        "New window": "新しいウィンドウ",
        "Open new window (Ctrl+N)": "新しいウィンドウを開く (Ctrl+N)",
        "Pink plush · Modern": "ピンクプラッシュ · モダン",
        "Profile": "プロファイル",
        "Rainforest at first light": "夜明けの熱帯雨林",
        "Rainforest · Dawn": "熱帯雨林 · 夜明け",
        "Rating": "評価",
        "Review": "確認",
        "Save": "保存",
        "Search names & tags…": "名前とタグを検索…",
        "Select": "選択",
        "Settings": "設定",
        "Settings sections": "設定セクション",
        "Seven carefully balanced themes give the interface character while keeping your photos neutral.":
            "丁寧に調整された 7 つのテーマが、写真の見え方を損なわずに画面に個性を与えます。",
        "Show in file manager": "ファイルマネージャーで表示",
        "Simple · Modern": "シンプル · モダン",
        "Soft plush in rosé": "ロゼ色のやわらかなプラッシュ",
        "Sort order": "並べ替え",
        "Switch workspace profile": "作業プロファイルを切り替え",
        "The selected library folder does not contain the handed-off Kavra project.":
            "選択したライブラリフォルダーには、渡された Kavra プロジェクトが含まれていません。",
        "Thumbnails: default size": "サムネイル: 標準サイズ",
        "Timeline": "タイムライン",
        "Topics & tags": "テーマとタグ",
        "Understood, don't show again": "了解しました。今後表示しない",
        "View": "表示",
        "Warm paper, espresso and caramel": "温かみのある紙、エスプレッソとキャラメル",
        "Warm walnut, calm surfaces": "温かみのあるウォルナットと落ち着いた面",
        "Welcome to Kestrova!": "Kestrova へようこそ！",
        "Choose a library on the left or add a folder.": "左側でライブラリを選ぶか、フォルダーを追加してください。",
        "Wood · Modern": "木 · モダン",
        "unavailable": "利用不可",
        " (uncommitted changes)": "（未コミットの変更あり）",        "< 1 min left": "残り 1 分未満",
        "photo": "写真",
        "RAW photo": "RAW 写真",
        "video": "動画",
        "PDF": "PDF 文書",
        "Office document": "Office 文書",
        "file": "ファイル",
        "Estimating time left…": "残り時間を推定中…",
        "Finding files…": "ファイルを検索中…",
        "Looking for files for the preview cache. The app stays usable.": "プレビューキャッシュ用のファイルを検索しています。アプリは引き続き使用できます。",
        "Photos come first, slow documents last.": "写真が先、時間のかかる文書は最後です。",
        "Previews paused – storage limit": "プレビュー一時停止 – 容量上限",
        "Previews cancelled": "プレビューを中止しました",
        "Opening the folder again continues.": "フォルダーを再度開くと続行します。",
        "Previews finished": "プレビュー完了",
        "Capture data cancelled": "撮影データの読み込みを中止しました",
        "Filter file formats. ": "ファイル形式を絞り込む。",
        "📂 No supported files found": "対応ファイルが見つかりません",
        "No supported files found": "対応ファイルが見つかりません",
        "No files match the active filters.": "有効なフィルターに一致するファイルはありません。",
        "Rating saved locally. Original unchanged.": "評価をローカルに保存しました。元のファイルは変更されていません。",
        "Undated": "日付なし",
    });

    // Each pattern spans the whole English text; $n inserts a captured group.
    var RULES = Object.freeze([
        Object.freeze({ pattern: /^≈ (\d+) min left$/, replacement: "残り約 $1 分" }),
        Object.freeze({ pattern: /^≈ (\d+) h (\d+) min left$/, replacement: "残り約 $1 時間 $2 分" }),
        Object.freeze({ pattern: /^(.+) for (\d+) s$/, replacement: "$1 処理中 $2 秒" }),
        Object.freeze({ pattern: /^(\d+) errors?$/, replacement: "$1 件のエラー" }),
        Object.freeze({ pattern: /^Creating previews — (\d+)%\. The app stays usable\.$/, replacement: "プレビューを作成中 — $1%。アプリは引き続き使用できます。" }),
        Object.freeze({ pattern: /^In progress: (.+)$/, replacement: "処理中: $1" }),
        Object.freeze({ pattern: /^Previews (\d+) \/ (\d+)$/, replacement: "プレビュー $1 / $2" }),
        Object.freeze({ pattern: /^The preview cache limit is reached(.*)\. Visible images still get previews\. Limit and cleanup: Settings → Preview cache\.$/, replacement: "プレビューキャッシュの上限に達しました$1。表示中の画像には引き続きプレビューが作成されます。上限と整理: 設定 → プレビューキャッシュ。" }),
        Object.freeze({ pattern: /^Capture data (\d+) \/ (\d+)$/, replacement: "撮影データ $1 / $2" }),
        Object.freeze({ pattern: /^Reading capture date, place and camera — (\d+)%\. The gallery is already usable; it is re-sorted by capture date once afterwards\.$/, replacement: "撮影日時・場所・カメラを読み込み中 — $1%。ギャラリーはすでに使用できます。完了後に撮影日時で一度並べ替えます。" }),
        Object.freeze({ pattern: /^(\d+) of (\d+) shown$/, replacement: "$2 件中 $1 件を表示" }),
        Object.freeze({ pattern: /^All (\d+) file formats are shown$/, replacement: "$1 種類のファイル形式をすべて表示中" }),
        Object.freeze({ pattern: /^(\d+) file formats hidden$/, replacement: "$1 種類のファイル形式を非表示" }),
        Object.freeze({ pattern: /^ \(of (.+)\)$/, replacement: "（全 $1 件）" }),
        Object.freeze({ pattern: /^Week (\d+) · (.+)$/, replacement: "第$1週 · $2" }),
        Object.freeze({ pattern: /^Thumbnails: (\d+) px$/, replacement: "サムネイル: $1 px" }),
        Object.freeze({ pattern: /^(.+): (\d+) stars?$/, replacement: "$1: 星 $2" }),
        Object.freeze({ pattern: /^([\d,.]+) files?$/, replacement: "$1 ファイル" }),
        Object.freeze({ pattern: /^Rating for (.+)$/, replacement: "$1 の評価" }),
        Object.freeze({
            pattern: /^The Kavra project could not be opened in Kestrova: ([\s\S]+)$/,
            replacement: "Kavra プロジェクトを Kestrova で開けませんでした: $1",
        }),
        Object.freeze({
            pattern:
                /^Brenno Studio wants to show “(.+)” in Kestrova\. The “(.+)” folder is not yet an authorized library\. Deliberately choose it as a library folder in the next dialog\.$/,
            replacement:
                "Brenno Studio が「$1」を Kestrova で表示しようとしています。フォルダー「$2」はまだ承認されたライブラリではありません。次のダイアログで、このフォルダーを意識してライブラリフォルダーとして選択してください。",
        }),
        Object.freeze({ pattern: /^“(.+)” was not found in the library\.$/, replacement: "「$1」はライブラリに見つかりませんでした。" }),
        Object.freeze({
            pattern: /^Version (.+), build (.+), flavor (.+), Git revision (.+)$/,
            replacement: "バージョン $1、ビルド $2、バリアント $3、Git リビジョン $4",
        }),
    ]);

    var LEADING = /^(?:[\u{1F000}-\u{1FAFF}\u{2190}-\u{21FF}\u{2300}-\u{23FF}\u{25A0}-\u{27BF}\u{2B00}-\u{2BFF}\u{2600}-\u{26FF}\u{FE0F}\u{FF0B}]+\s*)+/u;

    function translate(text) {
        if (typeof text !== "string" || text === "") return text;
        var bare = text.replace(LEADING, "");
        if (Object.prototype.hasOwnProperty.call(EXACT, bare)) return EXACT[bare];
        for (var i = 0; i < RULES.length; i++) {
            if (RULES[i].pattern.test(bare)) return bare.replace(RULES[i].pattern, RULES[i].replacement);
        }
        return bare;
    }

    global.KestrovaJapanese = Object.freeze({ translate: translate });
})(typeof window !== "undefined" ? window : globalThis);
