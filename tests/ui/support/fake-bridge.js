// A stand-in for the shell's page bridge, injected before the page's scripts.
// It answers the command contract of the main window with in-memory state and
// is steered per test through window.__FAKE_CONFIG__ and window.__fake.
(() => {
  const config = window.__FAKE_CONFIG__ || {};
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const MANAGER = [
    'get_settings', 'save_settings', 'detect_game_path', 'is_game_running', 'launch_game', 'list_mods',
    'import_mod', 'remove_mod', 'install_mod', 'uninstall_mod', 'open_path', 'get_library_path',
    'set_library_path', 'get_plugins_path', 'get_logs_path', 'get_config_path', 'list_config_files',
    'list_mod_config_files', 'read_config_file', 'write_config_file', 'get_npcap_status',
    'open_npcap_download', 'open_external_url', 'check_catalog_updates', 'list_catalog_mods',
    'install_from_catalog', 'update_catalog_mod', 'check_app_update', 'install_app_update',
    'open_catalog_website', 'open_catalog_mod_page', 'get_capture_status', 'list_capture_devices',
    'start_capture', 'stop_capture', 'list_loaded_plugins', 'set_all_plugin_click_through',
    'reset_plugin_positions', 'toggle_plugin_overlays', 'set_plugin_hud_hidden', 'quit_app',
    'open_plugin_settings', 'reload_enabled_plugins', 'api_get_skill_breakdown', 'api_set_include_raw',
    'set_hotkey_capture',
  ];
  const OVERLAY = [
    'set_plugin_click_through', 'resize_plugin_window', 'start_plugin_window_drag', 'move_plugin_window_drag',
    'start_plugin_window_scale', 'set_plugin_hud_hidden', 'close_plugin_config', 'open_plugin_settings',
    'set_plugin_part_window', 'api_get_snapshot', 'api_reset_encounter', 'api_get_skill_breakdown',
    'api_set_include_raw', 'register_plugin_hotkey', 'unregister_plugin_hotkeys', 'sprites_resolve',
    'sprites_resolve_skill', 'sprites_resolve_class', 'sprites_resolve_class_name', 'sprites_list_skills',
    'discord_set_presence', 'discord_clear_presence', 'discord_presence_status',
  ];
  const ALLOWED = new Set([...MANAGER, ...OVERLAY]);

  const DEFAULT_HOTKEYS = {
    unlockHuds: 'F2', resetHudPositions: 'F3', reloadPlugins: 'F4', hideHuds: 'Ctrl+H', resetEncounter: 'Ctrl+R',
  };
  const HOTKEY_LABELS = {
    unlockHuds: 'Unlock HUDs', resetHudPositions: 'Reset HUD positions', reloadPlugins: 'Reload plugins',
    hideHuds: 'Hide HUDs', resetEncounter: 'Reset encounter',
  };

  const state = {
    settings: {
      gamePath: '/games/Lumenreach',
      catalogUrl: 'https://plugins.lumenreach.example',
      libraryPath: '',
      onboardingComplete: true,
      acknowledgedAnnouncementId: 'mods-overlays-policy-2026-08',
      preferredCaptureDevice: '',
      localCharacterName: 'Aria',
      localClassName: 'Warden',
      localArchetypeId: 3,
      knownActors: [],
      hotkeys: { ...DEFAULT_HOTKEYS },
      closeToTaskbar: true,
      ...(config.settings || {}),
    },
    appData: '/home/player/.config/LumenreachPluginManager',
    mods: clone(config.mods || []),
    npcap: config.npcap || {
      installed: true,
      winpcapCompatible: true,
      message: 'libpcap is installed and ready for capture.',
      downloadUrl: 'https://www.tcpdump.org/',
      grantCommand: '',
    },
    // Capture already runs by default, so the start-up does not start it on its own.
    capture: config.capture || { running: true, device: 'enp3s0', udpPackets: 120, message: 'Capturing on enp3s0 · 120 UDP', gameFocused: false },
    devices: config.devices || [
      { name: 'auto', description: 'Automatic (default route / first usable adapter)' },
      { name: 'enp3s0', description: 'Intel(R) Ethernet Connection I219-V' },
      { name: 'wlp2s0', description: 'Wireless Network Adapter' },
      { name: 'lo', description: '' },
    ],
    gameRunning: config.gameRunning === true,
    detectedGamePath: 'detectedGamePath' in config ? config.detectedGamePath : '/games/Lumenreach',
    configFiles: clone(config.configFiles || {}),
    configContents: clone(config.configContents || {}),
    catalog: clone(config.catalog || {}),
    appUpdate: config.appUpdate || {
      currentVersion: '1.1.9', latestVersion: null, updateAvailable: false, changelog: null,
      installerUrl: null, installerFilename: null, portableUrl: null,
    },
    installedUpdatePath: config.installedUpdatePath || '/home/player/.config/LumenreachPluginManager/cache/1767225600-LumenreachPM-Setup.exe',
    resetMoved: 'resetMoved' in config ? config.resetMoved : 2,
    overlaysHidden: false,
    maximized: false,
    quit: false,
    version: 'version' in config ? config.version : '1.1.9',
    deepLinks: config.deepLinks || null,
    // Accelerators another program holds: save_settings stores the record and
    // answers these bindings under hotkeyWarnings, as the back end does.
    takenHotkeys: (config.takenHotkeys || []).map((accelerator) => accelerator.toLowerCase()),
  };

  const fake = {
    state,
    calls: [],
    asks: [],
    opens: [],
    messages: [],
    fail: { ...(config.fail || {}) },
    failOnce: clone(config.failOnce || {}),
    missing: new Set(config.missing || []),
    responses: { ...(config.responses || {}) },
    askAnswers: [...(config.ask || [])],
    askDefault: 'askDefault' in config ? config.askDefault : true,
    // With config.holdAsks, a question stays open until answerAsk(answer),
    // as the native box does until the user answers it.
    holdAsks: config.holdAsks === true,
    openAsks: [],
    openAnswers: [...(config.dialogOpen || [])],
    gates: {},
    listeners: {},
    failVersion: config.failVersion === true,
    failDeepLinks: config.failDeepLinks === true,
  };
  window.__fake = fake;

  // The clipboard as the page sees it: writes are recorded; with
  // config.clipboard 'deny' both the clipboard API and the selection copy fail.
  fake.clipboard = [];
  const denyClipboard = config.clipboard === 'deny';
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: async (value) => {
        if (denyClipboard) throw new DOMException('Write permission denied.', 'NotAllowedError');
        fake.clipboard.push(String(value));
      },
    },
  });
  if (denyClipboard) document.execCommand = () => false;

  for (const name of config.gate || []) hold(name);

  /** Makes the next calls of a command wait until release(name). */
  function hold(name) {
    let release;
    const promise = new Promise((resolve) => { release = resolve; });
    fake.gates[name] = { promise, release };
  }
  fake.hold = hold;
  fake.release = (name) => {
    const gate = fake.gates[name];
    delete fake.gates[name];
    if (gate) gate.release();
  };

  /** Answers the oldest open question. */
  fake.answerAsk = (answer) => {
    const resolve = fake.openAsks.shift();
    if (resolve) resolve(answer);
  };

  fake.emit = (event, payload) => {
    for (const handler of fake.listeners[event] || []) handler({ event, payload, windowLabel: 'main' });
  };
  fake.callsOf = (name) => fake.calls.filter((call) => call.command === name);

  const basename = (p) => String(p).split(/[\\/]/).pop();
  const entryById = (id) => state.mods.find((entry) => entry.id === id);
  const libraryDir = () => state.settings.libraryPath || `${state.appData}/library`;

  function baseEntry(id, fields = {}) {
    return {
      id, name: id, zipFile: `${id}.zip`, zipPath: `${libraryDir()}/${id}.zip`, sizeBytes: 2048,
      installed: false, installedAt: null, installedPaths: [], catalogId: null, catalogName: null,
      catalogVersion: null, catalogUpdateAvailable: false, nexusLinked: false, nexusModId: null,
      nexusUrl: null, nexusName: null, nexusVersion: null, nexusUpdateAvailable: false, hudHidden: false,
      openError: null,
      ...fields,
    };
  }

  function need(id) {
    const entry = entryById(id);
    if (!entry) throw `Mod not found: ${id}`;
    return entry;
  }

  // The stored record, with the bindings the last registration refused
  // (start-up's, or the last save's), as save_settings and get_settings answer.
  function withWarnings() {
    const warnings = {};
    for (const [key, label] of Object.entries(HOTKEY_LABELS)) {
      const accelerator = String(state.settings.hotkeys[key] || '').trim();
      if (accelerator && state.takenHotkeys.includes(accelerator.toLowerCase())) {
        warnings[key] = `${label} (${accelerator}): failed to register the global shortcut ${accelerator} (the key combination is taken by another program)`;
      }
    }
    return Object.keys(warnings).length > 0 ? { ...state.settings, hotkeyWarnings: warnings } : state.settings;
  }

  const bodies = {
    get_settings: () => withWarnings(),
    save_settings: ({ settings }) => {
      if (!settings || typeof settings !== 'object') throw 'invalid args `settings` for command `save_settings`: command save_settings missing required key settings';
      const values = Object.values(settings.hotkeys || {}).filter((v) => v).map((v) => String(v).toLowerCase());
      if (new Set(values).size !== values.length) throw 'Hotkey conflict: two actions share one accelerator';
      state.settings = { ...state.settings, ...settings, hotkeys: { ...settings.hotkeys } };
      return withWarnings();
    },
    detect_game_path: () => state.detectedGamePath,
    is_game_running: () => state.gameRunning,
    launch_game: () => {
      if (!state.settings.gamePath) throw 'Game path is not set.';
      return null;
    },
    list_mods: () => state.mods,
    import_mod: ({ path }) => {
      const file = basename(path);
      if (!/\.zip$/i.test(file)) throw `Not a zip file: ${file}`;
      const id = file.replace(/\.zip$/i, '').toLowerCase();
      const entry = entryById(id) || baseEntry(id, { name: file.replace(/\.zip$/i, ''), zipFile: file });
      if (!entryById(id)) state.mods.push(entry);
      return entry;
    },
    remove_mod: ({ id }) => {
      need(id);
      state.mods = state.mods.filter((entry) => entry.id !== id);
      return null;
    },
    install_mod: ({ id }) => {
      const entry = need(id);
      if (entry.installed && !entry.openError) throw 'Plugin is already enabled. Disable it first to reinstall.';
      entry.installed = true;
      entry.installedAt = '2026-01-01T00:00:00Z';
      entry.installedPaths = [`${state.appData}/plugins/${id}`];
      entry.openError = null;
      return entry;
    },
    uninstall_mod: ({ id }) => {
      const entry = need(id);
      entry.installed = false;
      entry.installedAt = null;
      entry.installedPaths = [];
      entry.openError = null;
      return entry;
    },
    open_path: () => null,
    get_library_path: () => libraryDir(),
    set_library_path: ({ path }) => {
      state.settings.libraryPath = path;
      return state.settings;
    },
    get_plugins_path: () => `${state.appData}/plugins`,
    get_logs_path: () => `${state.appData}/logs`,
    get_config_path: () => `${state.appData}/config`,
    list_config_files: () => Object.values(state.configFiles).flat(),
    list_mod_config_files: ({ id }) => state.configFiles[id] || [],
    read_config_file: ({ name }) => {
      if (!(name in state.configContents)) throw `Config file not found: ${name}`;
      return state.configContents[name];
    },
    write_config_file: ({ name, contents }) => {
      state.configContents[name] = contents;
      return null;
    },
    get_npcap_status: () => state.npcap,
    open_npcap_download: () => null,
    open_external_url: ({ url }) => {
      const trimmed = String(url).trim();
      if (!trimmed.startsWith('https://') && !trimmed.startsWith('http://')) throw 'Only http(s) links can be opened.';
      return null;
    },
    check_catalog_updates: () => {
      const updates = state.mods.filter((entry) => entry.catalogUpdateAvailable).length;
      return {
        checked: state.mods.length,
        updates,
        message: updates > 0 ? `${updates} catalog update(s) available.` : `No catalog updates. ${Object.keys(state.catalog).length} mod(s) listed.`,
      };
    },
    list_catalog_mods: () => Object.values(state.catalog),
    install_from_catalog: ({ id }) => {
      const source = state.catalog[id];
      if (!source) throw `Catalog plugin not found: ${id}`;
      let entry = entryById(id);
      if (!entry) {
        entry = baseEntry(id, { catalogId: id, catalogName: source.name, catalogVersion: source.latestVersion, name: source.name });
        state.mods.push(entry);
      }
      entry.installed = true;
      entry.installedPaths = [`${state.appData}/plugins/${id}`];
      return entry;
    },
    update_catalog_mod: ({ id }) => {
      const entry = need(id);
      if (!entry.catalogId) throw `${id} is not in the catalog.`;
      entry.catalogUpdateAvailable = false;
      return entry;
    },
    check_app_update: () => state.appUpdate,
    install_app_update: () => state.installedUpdatePath,
    open_catalog_website: () => null,
    open_catalog_mod_page: () => null,
    get_capture_status: () => state.capture,
    list_capture_devices: () => state.devices,
    start_capture: ({ device }) => {
      if (!state.npcap.winpcapCompatible) throw state.npcap.message;
      if (!state.capture.running) {
        const name = device === undefined || device === null ? 'auto' : device;
        state.capture = {
          ...state.capture, running: true, device: name, udpPackets: 0,
          message: `Starting capture on ${name} (passive UDP)…`,
        };
      }
      return state.capture;
    },
    stop_capture: () => {
      state.capture = { ...state.capture, running: false, message: 'Capture stopped.' };
      return state.capture;
    },
    list_loaded_plugins: () => [],
    set_all_plugin_click_through: () => null,
    reset_plugin_positions: () => state.resetMoved,
    toggle_plugin_overlays: () => {
      state.overlaysHidden = !state.overlaysHidden;
      return state.overlaysHidden;
    },
    set_plugin_hud_hidden: ({ id, hidden }) => {
      const entry = need(id);
      entry.hudHidden = hidden;
      return hidden;
    },
    quit_app: () => {
      state.quit = true;
      return null;
    },
    open_plugin_settings: () => null,
    reload_enabled_plugins: () => null,
  };

  async function invoke(command, args) {
    fake.calls.push({ command, args: clone(args || {}) });
    if (fake.gates[command]) await fake.gates[command].promise;
    await Promise.resolve();
    if (!ALLOWED.has(command)) throw `Command ${command} not allowed by ACL`;
    if (fake.missing.has(command)) throw `Command ${command} not found`;
    const once = fake.failOnce[command];
    if (Array.isArray(once) && once.length > 0) throw once.shift();
    if (command in fake.fail) throw fake.fail[command];
    if (command in fake.responses) return clone(fake.responses[command]);
    const body = bodies[command];
    if (!body) return null;
    return clone(body(args || {}));
  }

  const record = (name) => async () => {
    fake.calls.push({ command: `window.${name}`, args: {} });
  };

  window.__LRPM__ = {
    invoke,
    listen: async (event, handler) => {
      (fake.listeners[event] = fake.listeners[event] || []).push(handler);
      return () => {
        fake.listeners[event] = (fake.listeners[event] || []).filter((h) => h !== handler);
      };
    },
    emit: async (event, payload) => fake.emit(event, payload),
    window: {
      label: 'main',
      minimize: record('minimize'),
      toggleMaximize: async () => {
        fake.calls.push({ command: 'window.toggleMaximize', args: {} });
        state.maximized = !state.maximized;
      },
      isMaximized: async () => state.maximized,
      close: record('close'),
      startDragging: record('startDragging'),
    },
    dialog: {
      open: async (options) => {
        fake.opens.push(clone(options));
        return fake.openAnswers.length > 0 ? fake.openAnswers.shift() : null;
      },
      message: async (text, options) => {
        fake.messages.push({ text, options: clone(options) });
      },
      ask: async (text, options) => {
        fake.asks.push({ text, options: clone(options) });
        if (fake.holdAsks) return new Promise((resolve) => fake.openAsks.push(resolve));
        return fake.askAnswers.length > 0 ? fake.askAnswers.shift() : fake.askDefault;
      },
    },
    app: {
      getVersion: async () => {
        if (fake.failVersion) throw 'version unavailable';
        return state.version;
      },
    },
    deepLink: {
      getCurrent: async () => {
        if (fake.failDeepLinks) throw 'deep links unavailable';
        return clone(state.deepLinks);
      },
    },
  };
})();
