# qpk_serve_instances: the units of qpk-serve@ that are loaded (running,
# failed or stopped) or enabled, one a line.
qpk_serve_instances() {
	{
		systemctl list-units --all --no-legend --plain 'qpk-serve@*.service' 2>/dev/null | awk '{ print $1 }'
		for link in /etc/systemd/system/*.wants/qpk-serve@*.service; do
			if [ -L "$link" ]; then
				basename "$link"
			fi
		done
	} | grep '^qpk-serve@.*\.service$' | sort -u
}
